#!/usr/bin/python3
"""Makes the reference fixtures of tests/medsam2 with Debian's python3-torch (CPU).

Run once by hand (`/usr/bin/python3 scripts/make_medsam2_fixtures.py`); the files it writes under
tests/data/medsam2/ are committed, so the tests never need torch.

ops.json lists the cases of the tensor operation kit: per case the operation, its parameters and
its tensors (inputs and torch's output), each as a shape and an offset (in floats) into ops.bin,
which holds all values as little-endian 32-bit floats.

standin.pt is a MedSAM2 stand-in with the published key names and geometry (512 × 512 input, the
twelve-block table, 32 × 32 embedding grid) and small widths (trunk 4 · 2^s channels, model width
32), saved as torch.save({"model": state}); encoder.json and encoder.bin hold torch's four neck levels on
two synthetic slices (a strided sample of each level, as floats in encoder.bin, and its largest
magnitude), and
encoder_keys.json every key and shape of the published-size encoder.
"""
import json
import math
import os
import sys
import time

import torch
import torch.nn.functional as F
from torch import nn

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "medsam2")


class Writer:
    def __init__(self):
        self.blob = bytearray()
        self.cases = []

    def tensor(self, t):
        a = t.detach().to(torch.float32).contiguous().numpy().astype("<f4")
        entry = {"shape": list(t.shape), "offset": len(self.blob) // 4}
        self.blob += a.tobytes()
        return entry

    def case(self, name, op, params, **tensors):
        self.cases.append({"name": name, "op": op, "params": params,
                           "tensors": {k: self.tensor(v) for k, v in tensors.items()}})


def main():
    torch.manual_seed(60)
    w = Writer()
    r = torch.randn

    for name, (n, cin, h, wd, cout, k, s, p, g) in {
        "conv_7x7_s4_p3": (1, 3, 37, 41, 8, 7, 4, 3, 1),
        "conv_3x3_s2_p1": (2, 6, 16, 15, 10, 3, 2, 1, 1),
        "conv_1x1": (1, 12, 9, 7, 16, 1, 1, 0, 1),
        "conv_depthwise_7x7": (1, 8, 13, 11, 8, 7, 1, 3, 8),
        "conv_grouped_3x3": (1, 8, 10, 10, 6, 3, 1, 1, 2),
    }.items():
        x, wt, b = r(n, cin, h, wd), r(cout, cin // g, k, k) * 0.2, r(cout)
        w.case(name, "conv2d", {"stride": s, "padding": p, "groups": g}, x=x, weight=wt, bias=b,
               y=F.conv2d(x, wt, b, stride=s, padding=p, groups=g))
    x, wt = r(1, 4, 6, 5), r(5, 4, 3, 3)
    w.case("conv_no_bias", "conv2d", {"stride": 1, "padding": 1, "groups": 1}, x=x, weight=wt,
           y=F.conv2d(x, wt, None, padding=1))

    for name, (n, cin, h, wd, cout, k) in {
        "conv_transpose_2x2": (2, 6, 5, 7, 4, 2),
        "conv_transpose_3x3": (1, 5, 4, 6, 3, 3),
    }.items():
        x, wt, b = r(n, cin, h, wd), r(cin, cout, k, k), r(cout)
        w.case(name, "conv_transpose2d_2x", {}, x=x, weight=wt, bias=b,
               y=F.conv_transpose2d(x, wt, b, stride=2))

    x = r(1, 5, 9, 8)
    w.case("max_pool", "max_pool2x2", {}, x=x, y=F.max_pool2d(x, 2, 2))
    x = r(1, 3, 7, 7)
    w.case("pos_embed_bicubic", "resize_bicubic", {"h": 128, "w": 128}, x=x,
           y=F.interpolate(x, size=(128, 128), mode="bicubic", align_corners=False))
    x = r(1, 4, 5, 6)
    w.case("nearest_2x", "resize_nearest", {"h": 10, "w": 12}, x=x,
           y=F.interpolate(x, scale_factor=2.0, mode="nearest"))

    for name, shape in {"layer_norm_3": (2, 5, 24), "layer_norm_4": (1, 3, 4, 16)}.items():
        x, g, b = r(*shape) * 3 + 1, r(shape[-1]), r(shape[-1])
        w.case(name, "layer_norm", {"eps": 1e-6}, x=x, weight=g, bias=b,
               y=F.layer_norm(x, (shape[-1],), g, b, 1e-6))
    x, g, b = r(2, 16, 3, 5), r(16), r(16)
    u = x.mean(1, keepdim=True)
    v = (x - u).pow(2).mean(1, keepdim=True)
    w.case("layer_norm_2d", "layer_norm_2d", {"eps": 1e-6}, x=x, weight=g, bias=b,
           y=(x - u) / torch.sqrt(v + 1e-6) * g[:, None, None] + b[:, None, None])

    q, k, v = r(2, 3, 17, 16), r(2, 3, 23, 16), r(2, 3, 23, 8)
    a = torch.softmax(q @ k.transpose(-2, -1) / 4.0, dim=-1)
    w.case("sdpa", "sdpa", {}, q=q, k=k, v=v, y=a @ v)

    for name, shape in {"linear_3": (2, 7, 12), "linear_4": (1, 3, 5, 12)}.items():
        x, wt, b = r(*shape), r(9, 12), r(9)
        w.case(name, "linear_t", {}, x=x, weight=wt, bias=b, y=F.linear(x, wt, b))

    x = r(3, 50) * 3
    w.case("gelu", "gelu", {}, x=x, y=F.gelu(x))
    w.case("sigmoid", "sigmoid", {}, x=x, y=torch.sigmoid(x))

    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, "ops.bin"), "wb") as f:
        f.write(w.blob)
    with open(os.path.join(OUT, "ops.json"), "w") as f:
        json.dump({"cases": w.cases}, f, indent=1)
        f.write("\n")


# ---- the image encoder, written from its description -----------------------------------------

BLOCKS = [  # stage, window, first block of its stage
    (0, 8, False), (1, 8, True), (1, 4, False), (2, 4, True), (2, 14, False), (2, 0, False),
    (2, 14, False), (2, 0, False), (2, 14, False), (2, 0, False), (3, 14, True), (3, 7, False)]
STAGE_ENDS = (0, 2, 9, 11)


class Mlp(nn.Module):
    def __init__(self, dims):
        super().__init__()
        self.layers = nn.ModuleList(nn.Linear(a, b) for a, b in zip(dims[:-1], dims[1:]))


class Attn(nn.Module):
    def __init__(self, din, dout):
        super().__init__()
        self.qkv = nn.Linear(din, 3 * dout)
        self.proj = nn.Linear(dout, dout)


class Block(nn.Module):
    def __init__(self, din, dout, heads, window, q_pool):
        super().__init__()
        self.dout, self.heads, self.window, self.q_pool = dout, heads, window, q_pool
        self.norm1 = nn.LayerNorm(din, eps=1e-6)
        self.attn = Attn(din, dout)
        self.norm2 = nn.LayerNorm(dout, eps=1e-6)
        self.mlp = Mlp([dout, 4 * dout, dout])
        if din != dout:
            self.proj = nn.Linear(din, dout)

    @staticmethod
    def pool(x):  # channels-last 2x2 max pool
        return F.max_pool2d(x.permute(0, 3, 1, 2), 2, 2).permute(0, 2, 3, 1)

    @staticmethod
    def partition(x, ws):
        b, h, w, c = x.shape
        ph, pw = (ws - h % ws) % ws, (ws - w % ws) % ws
        x = F.pad(x, (0, 0, 0, pw, 0, ph))
        hp, wp = h + ph, w + pw
        x = x.view(b, hp // ws, ws, wp // ws, ws, c).permute(0, 1, 3, 2, 4, 5).reshape(-1, ws, ws, c)
        return x, (hp, wp)

    @staticmethod
    def unpartition(x, ws, pad_hw, hw):
        hp, wp = pad_hw
        h, w = hw
        b = x.shape[0] // (hp * wp // ws // ws)
        x = x.view(b, hp // ws, wp // ws, ws, ws, -1).permute(0, 1, 3, 2, 4, 5).reshape(b, hp, wp, -1)
        return x[:, :h, :w, :].contiguous()

    def attention(self, x):
        n, h, w, _ = x.shape
        d = self.dout // self.heads
        qkv = self.attn.qkv(x.reshape(n, h * w, -1)).reshape(n, h * w, 3, self.heads, d)
        q, k, v = torch.unbind(qkv, 2)
        if self.q_pool:
            q = self.pool(q.reshape(n, h, w, -1))
            h, w = q.shape[1:3]
            q = q.reshape(n, h * w, self.heads, d)
        q, k, v = (t.transpose(1, 2) for t in (q, k, v))
        a = torch.softmax(q @ k.transpose(-2, -1) / math.sqrt(d), dim=-1) @ v
        return self.attn.proj(a.transpose(1, 2).reshape(n, h, w, -1))

    def forward(self, x):
        shortcut = x
        xn = self.norm1(x)
        if hasattr(self, "proj"):
            shortcut = self.proj(xn)
            if self.q_pool:
                shortcut = self.pool(shortcut)
        h, w = x.shape[1:3]
        if self.window > 0:
            win, pad_hw = self.partition(xn, self.window)
            a = self.attention(win)
            if self.q_pool:
                ws = self.window // 2
                hw = shortcut.shape[1:3]
                pad_hw = tuple(s + (ws - s % ws) % ws for s in hw)
                a = self.unpartition(a, ws, pad_hw, hw)
            else:
                a = self.unpartition(a, self.window, pad_hw, (h, w))
        else:
            a = self.attention(xn)
        x = shortcut + a
        m = self.mlp.layers[1](F.gelu(self.mlp.layers[0](self.norm2(x))))
        return x + m


class PatchEmbed(nn.Module):
    def __init__(self, c):
        super().__init__()
        self.proj = nn.Conv2d(3, c, 7, stride=4, padding=3)


class Trunk(nn.Module):
    def __init__(self, c):
        super().__init__()
        self.patch_embed = PatchEmbed(c)
        self.pos_embed = nn.Parameter(torch.randn(1, c, 7, 7) * 0.5)
        self.pos_embed_window = nn.Parameter(torch.randn(1, c, 8, 8) * 0.5)
        blocks = []
        for stage, window, first in BLOCKS:
            dout = c << stage
            blocks.append(Block(dout // 2 if first else dout, dout, 1 << stage, window, first))
        self.blocks = nn.ModuleList(blocks)

    def forward(self, x):
        x = self.patch_embed.proj(x)
        pos = F.interpolate(self.pos_embed, size=x.shape[2:], mode="bicubic", align_corners=False)
        pos = pos + self.pos_embed_window.tile([x.shape[2] // 8, x.shape[3] // 8])
        x = x.permute(0, 2, 3, 1) + pos.permute(0, 2, 3, 1)
        out = []
        for i, b in enumerate(self.blocks):
            x = b(x)
            if i in STAGE_ENDS:
                out.append(x.permute(0, 3, 1, 2))
        return out


class ConvWrap(nn.Module):
    def __init__(self, cin, cout):
        super().__init__()
        self.conv = nn.Conv2d(cin, cout, 1)


class Neck(nn.Module):
    def __init__(self, c, d):
        super().__init__()
        self.convs = nn.ModuleList(ConvWrap(c << (3 - i), d) for i in range(4))

    def forward(self, xs):
        out, prev = [None] * 4, None
        for u in (3, 2, 1, 0):
            lat = self.convs[3 - u].conv(xs[u])
            if u in (2, 3) and prev is not None:
                lat = lat + F.interpolate(prev, scale_factor=2.0, mode="nearest")
            prev = lat
            out[u] = lat
        return out


class ImageEncoder(nn.Module):
    def __init__(self, c, d):
        super().__init__()
        self.trunk = Trunk(c)
        self.neck = Neck(c, d)

    def forward(self, x):
        return self.neck(self.trunk(x))


class Standin(nn.Module):
    def __init__(self, c, d):
        super().__init__()
        self.image_encoder = ImageEncoder(c, d)


def synthetic_slice(kind):
    """The same formula as the C++ test, in float64, rounded to float32."""
    c = torch.arange(3, dtype=torch.float64).view(3, 1, 1)
    y = torch.arange(512, dtype=torch.float64).view(1, 512, 1)
    x = torch.arange(512, dtype=torch.float64).view(1, 1, 512)
    if kind == 0:
        v = torch.sin(0.05 * x * (c + 1) + 0.031 * y) * torch.cos(0.017 * (x - y))
    else:
        v = torch.cos(0.011 * x * y / 64 + c) + 0.5 * torch.sin(0.07 * y - 0.03 * x * (c + 2))
    return v.to(torch.float32).unsqueeze(0)


def encoder_fixtures():
    torch.manual_seed(33)
    model = Standin(4, 32)
    with torch.no_grad():
        for name, p in model.named_parameters():
            if name.endswith("norm1.weight") or name.endswith("norm2.weight"):
                p.copy_(1 + 0.2 * torch.randn_like(p))
            elif name.endswith(".bias"):
                p.copy_(0.1 * torch.randn_like(p))
    state = model.state_dict()
    torch.save({"model": state}, os.path.join(OUT, "standin.pt"))
    levels, blob = [], bytearray()
    with torch.no_grad():
        for kind in (0, 1):
            outs = model.image_encoder(synthetic_slice(kind))
            for u, t in enumerate(outs):
                flat = t.contiguous().view(-1)
                step = max(1, flat.numel() // 4096)
                sample = flat[::step].contiguous().numpy().astype("<f4")
                levels.append({"slice": kind, "level": u, "shape": list(t.shape), "step": step,
                               "max_abs": float(flat.abs().max()), "offset": len(blob) // 4,
                               "count": int(sample.size)})
                blob += sample.tobytes()
    with open(os.path.join(OUT, "encoder.bin"), "wb") as f:
        f.write(blob)
    with open(os.path.join(OUT, "encoder.json"), "w") as f:
        json.dump({"levels": levels}, f, indent=1)
        f.write("\n")
    published = Standin(96, 256).state_dict()
    with open(os.path.join(OUT, "encoder_keys.json"), "w") as f:
        json.dump({k: list(v.shape) for k, v in published.items()}, f, indent=0)
        f.write("\n")
    print(len(state), "keys,", sum(v.numel() for v in state.values()), "parameters")


# ---- the encoder benchmark's peer (bench/medsam2/encoder.cpp) ---------------------------------

def bench_weights(path):
    """Published-size random weights, saved as the model's checkpoint (not committed)."""
    torch.manual_seed(7)
    torch.save({"model": Standin(96, 256).state_dict()}, path)


def bench_time(path, threads, runs):
    """The minimum of `runs` encoder passes on one random 512 x 512 slice, in seconds."""
    torch.set_num_threads(threads)
    model = Standin(96, 256)
    model.load_state_dict(torch.load(path)["model"])
    x = torch.randn(1, 3, 512, 512, generator=torch.Generator().manual_seed(1))
    best = float("inf")
    with torch.no_grad():
        for _ in range(runs):
            start = time.perf_counter()
            model.image_encoder(x)
            best = min(best, time.perf_counter() - start)
    print(best)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "bench-weights":
        bench_weights(sys.argv[2])
    elif len(sys.argv) == 5 and sys.argv[1] == "bench-time":
        bench_time(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        main()
        encoder_fixtures()
