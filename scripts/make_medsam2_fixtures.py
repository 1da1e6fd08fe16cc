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

The stand-in also holds the decoding side (prompt encoder, mask decoder, memory encoder, memory
attention and the tracker's embeddings) at model width 32, memory width 8 and MLP width 256, with
hand-set final biases: the object is present and the mask logits span a few units. variants.pt and
variants.json describe five variants of it (replaced tensors under "{variant}/{key}", removed keys).
decoding.json and decoding.bin hold torch's SAM-head outputs on synthetic features for a box, a
click with multimask output, a 128 x 128 and a 512 x 512 mask prompt, and one decode after the
memory attention over three memory frames and three object pointers.
"""
import json
import math
import os
import statistics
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

    def sampled(self, t, step):
        """Every step-th value of the flattened tensor."""
        entry = self.tensor(t.contiguous().view(-1)[::step])
        entry.update(shape=list(t.shape), step=step)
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
    return state


# ---- the decoding side, written from its description ------------------------------------------

def sdpa(q, k, v):
    return torch.softmax(q @ k.transpose(-2, -1) / math.sqrt(q.shape[-1]), dim=-1) @ v


class Attention(nn.Module):
    def __init__(self, d, heads, rate=1, kv=None):
        super().__init__()
        kv = kv or d
        internal = d // rate
        self.heads = heads
        self.q_proj = nn.Linear(d, internal)
        self.k_proj = nn.Linear(kv, internal)
        self.v_proj = nn.Linear(kv, internal)
        self.out_proj = nn.Linear(internal, d)

    def sep(self, x):
        b, n, c = x.shape
        return x.reshape(b, n, self.heads, c // self.heads).transpose(1, 2)

    @staticmethod
    def rec(x):
        b, h, n, c = x.shape
        return x.transpose(1, 2).reshape(b, n, h * c)

    def forward(self, q, k, v):
        q, k, v = self.sep(self.q_proj(q)), self.sep(self.k_proj(k)), self.sep(self.v_proj(v))
        return self.out_proj(self.rec(sdpa(q, k, v)))


def rope_cis(width):
    """The rotary factors of a width-channel head on the 32 x 32 grid, as complex numbers."""
    quarter = width // 4
    freq = 1.0 / (10000.0 ** (torch.arange(quarter, dtype=torch.float64) * 4 / width))
    p = torch.arange(1024, dtype=torch.float64)
    x, y = p % 32, torch.div(p, 32, rounding_mode="floor")
    ang = torch.cat([x[:, None] * freq[None], y[:, None] * freq[None]], 1)
    return torch.complex(torch.cos(ang).float(), torch.sin(ang).float())


def rope(x, cis, repeat):
    xc = torch.view_as_complex(x.float().reshape(*x.shape[:-1], -1, 2).contiguous())
    if repeat > 1:
        cis = cis.repeat(repeat, 1)
    return torch.view_as_real(xc * cis[None, None]).flatten(3)


class RopeAttention(Attention):
    def __init__(self, d, kv, repeat):
        super().__init__(d, 1, 1, kv)
        self.repeat = repeat
        self.cis = rope_cis(d)

    def forward(self, q, k, v, unrotated=0):
        q, k, v = self.sep(self.q_proj(q)), self.sep(self.k_proj(k)), self.sep(self.v_proj(v))
        q = rope(q, self.cis, 1)
        m = k.shape[-2] - unrotated
        r = m // q.shape[-2] if self.repeat else 1
        k = torch.cat([rope(k[:, :, :m], self.cis, r), k[:, :, m:]], 2)
        return self.out_proj(self.rec(sdpa(q, k, v)))


class MemLayer(nn.Module):
    def __init__(self, d, mem, hidden):
        super().__init__()
        self.self_attn = RopeAttention(d, d, False)
        self.cross_attn_image = RopeAttention(d, mem, True)
        self.norm1, self.norm2, self.norm3 = (nn.LayerNorm(d) for _ in range(3))
        self.linear1 = nn.Linear(d, hidden)
        self.linear2 = nn.Linear(hidden, d)

    def forward(self, x, memory, pos, unrotated):
        h = self.norm1(x)
        x = x + self.self_attn(h, h, h)
        h = self.norm2(x)
        x = x + self.cross_attn_image(h, memory + pos, memory, unrotated)
        h = self.norm3(x)
        return x + self.linear2(torch.relu(self.linear1(h)))


class MemoryAttention(nn.Module):
    def __init__(self, d, mem, hidden):
        super().__init__()
        self.layers = nn.ModuleList(MemLayer(d, mem, hidden) for _ in range(4))
        self.norm = nn.LayerNorm(d)

    def forward(self, cur, cur_pos, memory, memory_pos, unrotated):
        x = cur + 0.1 * cur_pos
        for layer in self.layers:
            x = layer(x, memory, memory_pos, unrotated)
        return self.norm(x)


class LayerNorm2d(nn.Module):
    def __init__(self, c, eps=1e-6):
        super().__init__()
        self.weight = nn.Parameter(torch.ones(c))
        self.bias = nn.Parameter(torch.zeros(c))
        self.eps = eps

    def forward(self, x):
        u = x.mean(1, keepdim=True)
        s = (x - u).pow(2).mean(1, keepdim=True)
        return (x - u) / torch.sqrt(s + self.eps) * self.weight[:, None, None] + self.bias[:, None, None]


class MlpR(Mlp):
    def __init__(self, dims, sigmoid=False):
        super().__init__(dims)
        self.sigmoid = sigmoid

    def forward(self, x):
        for i, layer in enumerate(self.layers):
            x = layer(x)
            if i + 1 < len(self.layers):
                x = torch.relu(x)
        return torch.sigmoid(x) if self.sigmoid else x


class TwoWayBlock(nn.Module):
    def __init__(self, d, hidden, skip_pe):
        super().__init__()
        self.self_attn = Attention(d, 8, 1)
        self.norm1 = nn.LayerNorm(d)
        self.cross_attn_token_to_image = Attention(d, 8, 2)
        self.norm2 = nn.LayerNorm(d)
        self.mlp = MlpR([d, hidden, d])
        self.norm3 = nn.LayerNorm(d)
        self.cross_attn_image_to_token = Attention(d, 8, 2)
        self.norm4 = nn.LayerNorm(d)
        self.skip_pe = skip_pe

    def forward(self, q, k, qp, kp):
        if self.skip_pe:
            q = self.self_attn(q, q, q)
        else:
            qq = q + qp
            q = q + self.self_attn(qq, qq, q)
        q = self.norm1(q)
        q = self.norm2(q + self.cross_attn_token_to_image(q + qp, k + kp, k))
        q = self.norm3(q + self.mlp(q))
        k = self.norm4(k + self.cross_attn_image_to_token(k + kp, q + qp, q))
        return q, k


class Transformer(nn.Module):
    def __init__(self, d, hidden):
        super().__init__()
        self.layers = nn.ModuleList(TwoWayBlock(d, hidden, b == 0) for b in range(2))
        self.final_attn_token_to_image = Attention(d, 8, 2)
        self.norm_final_attn = nn.LayerNorm(d)


class Upscaling(nn.Sequential):
    def __init__(self, d):
        super().__init__(nn.ConvTranspose2d(d, d // 4, 2, 2), LayerNorm2d(d // 4), nn.GELU(),
                         nn.ConvTranspose2d(d // 4, d // 8, 2, 2))


class MaskDecoder(nn.Module):
    def __init__(self, d, hidden):
        super().__init__()
        self.output_hypernetworks_mlps = nn.ModuleList(MlpR([d, d, d, d // 8]) for _ in range(4))
        self.transformer = Transformer(d, hidden)
        self.obj_score_token = nn.Embedding(1, d)
        self.iou_token = nn.Embedding(1, d)
        self.mask_tokens = nn.Embedding(4, d)
        self.output_upscaling = Upscaling(d)
        self.iou_prediction_head = MlpR([d, d, d, 4], True)
        self.pred_obj_score_head = MlpR([d, d, d, 1])
        self.conv_s0 = nn.Conv2d(d, d // 8, 1)
        self.conv_s1 = nn.Conv2d(d, d // 4, 1)

    def forward(self, image, image_pe, sparse, dense, s0, s1):
        t0 = torch.cat([self.obj_score_token.weight, self.iou_token.weight, self.mask_tokens.weight], 0)
        t0 = torch.cat([t0[None], sparse], 1)
        x = image + dense
        b, c, h, w = x.shape
        k = x.flatten(2).transpose(1, 2)
        kp = image_pe.flatten(2).transpose(1, 2)
        q, qp = t0, t0
        for layer in self.transformer.layers:
            q, k = layer(q, k, qp, kp)
        q = self.transformer.norm_final_attn(q + self.transformer.final_attn_token_to_image(q + qp, k + kp, k))
        iou_out, mask_out, obj_out = q[:, 1:2], q[:, 2:6], q[:, 0:1]
        up = self.output_upscaling
        u = k.transpose(1, 2).reshape(b, c, h, w)
        u = F.gelu(up[1](up[0](u) + s1))
        u = F.gelu(up[3](u) + s0)
        hyper = torch.cat([self.output_hypernetworks_mlps[i](mask_out[:, i:i + 1]) for i in range(4)], 1)
        bu, cu, hu, wu = u.shape
        masks = (hyper @ u.reshape(bu, cu, hu * wu)).reshape(bu, 4, hu, wu)
        iou = self.iou_prediction_head(iou_out).reshape(b, 4)
        score = self.pred_obj_score_head(obj_out).reshape(b, 1)
        return masks, iou, mask_out, score


def select(masks, iou, tokens, score, multimask):
    if multimask:
        return masks[:, 1:], iou[:, 1:], tokens[:, 1:], score
    single = masks[:, 0:1]
    hi = (single > 0.05).float().sum()
    lo = (single > -0.05).float().sum()
    stable = lo == 0 or (hi / lo) >= 0.98
    if stable:
        return single, iou[:, 0:1], tokens[:, 0:1], score
    best = int(torch.argmax(iou[0, 1:]))
    return masks[:, best + 1:best + 2], iou[:, best + 1:best + 2], tokens[:, 0:1], score


class PeLayer(nn.Module):
    def __init__(self, d):
        super().__init__()
        self.register_buffer("positional_encoding_gaussian_matrix", torch.randn(2, d // 2))

    def encode(self, coords):  # coords in (-1, 1), [..., 2]; float64 on the host
        g = self.positional_encoding_gaussian_matrix.double()
        a = 2 * math.pi * (coords.double() @ g)
        return torch.cat([torch.sin(a), torch.cos(a)], -1).float()


class PromptEncoder(nn.Module):
    def __init__(self, d):
        super().__init__()
        self.pe_layer = PeLayer(d)
        self.point_embeddings = nn.ModuleList(nn.Embedding(1, d) for _ in range(4))
        self.not_a_point_embed = nn.Embedding(1, d)
        self.no_mask_embed = nn.Embedding(1, d)
        self.mask_downscaling = nn.Sequential(nn.Conv2d(1, 4, 2, 2), LayerNorm2d(4), nn.GELU(),
                                              nn.Conv2d(4, 16, 2, 2), LayerNorm2d(16), nn.GELU(),
                                              nn.Conv2d(16, d, 1))

    def dense_pe(self):
        c = (torch.arange(32, dtype=torch.float64) + 0.5) / 32 * 2 - 1
        y, x = torch.meshgrid(c, c, indexing="ij")
        return self.pe_layer.encode(torch.stack([x, y], -1)).permute(2, 0, 1)[None]

    def sparse(self, points):
        pts = [(x + 0.5, y + 0.5, l) for x, y, l in (points or [(0.0, 0.0, -1)])] + [(0.0, 0.0, -1)]
        toks = []
        for x, y, l in pts:
            if l == -1:
                toks.append(self.not_a_point_embed.weight)
                continue
            c = torch.tensor([[x / 512 * 2 - 1, y / 512 * 2 - 1]], dtype=torch.float64)
            toks.append(self.pe_layer.encode(c) + self.point_embeddings[l].weight)
        return torch.cat(toks, 0)[None]


class CxBlock(nn.Module):
    def __init__(self, d):
        super().__init__()
        self.dwconv = nn.Conv2d(d, d, 7, padding=3, groups=d)
        self.norm = nn.LayerNorm(d, eps=1e-6)
        self.pwconv1 = nn.Linear(d, 4 * d)
        self.pwconv2 = nn.Linear(4 * d, d)
        self.gamma = nn.Parameter(torch.full((d,), 1e-6))


class MaskDownsampler(nn.Module):
    def __init__(self, chans):
        super().__init__()
        mods = []
        for s in range(4):
            mods += [nn.Conv2d(chans[s], chans[s + 1], 3, 2, 1), LayerNorm2d(chans[s + 1]), nn.GELU()]
        mods.append(nn.Conv2d(chans[4], chans[4], 1))
        self.encoder = nn.Sequential(*mods)


class Fuser(nn.Module):
    def __init__(self, d):
        super().__init__()
        self.layers = nn.ModuleList(CxBlock(d) for _ in range(2))


class MemoryEncoder(nn.Module):
    def __init__(self, d, mem, chans):
        super().__init__()
        self.mask_downsampler = MaskDownsampler(chans)
        self.fuser = Fuser(d)
        self.pix_feat_proj = nn.Conv2d(d, d, 1)
        self.out_proj = nn.Conv2d(d, mem, 1)


class Decoding(nn.Module):
    """Everything of the network but the image encoder."""

    def __init__(self, d):
        super().__init__()
        mem, hidden = d // 4, 8 * d
        chans = [min(4 ** s, d) for s in range(4)] + [d]
        self.sam_prompt_encoder = PromptEncoder(d)
        self.sam_mask_decoder = MaskDecoder(d, hidden)
        self.obj_ptr_proj = MlpR([d, d, d, d])
        self.no_obj_ptr = nn.Parameter(torch.randn(1, d) * 0.5)
        self.mask_downsample = nn.Conv2d(1, 1, 4, 4)
        self.memory_encoder = MemoryEncoder(d, mem, chans)
        self.memory_attention = MemoryAttention(d, mem, hidden)
        self.no_mem_embed = nn.Parameter(torch.randn(1, 1, d) * 0.5)
        self.maskmem_tpos_enc = nn.Parameter(torch.randn(7, 1, 1, mem) * 0.5)
        self.obj_ptr_tpos_proj = nn.Linear(d, mem)
        self.no_obj_embed_spatial = nn.Parameter(torch.randn(1, mem) * 0.5)

    def head(self, image, s0, s1, points, mask, multimask):
        pe = self.sam_prompt_encoder
        sparse = pe.sparse(points)
        if mask is None:
            dense = pe.no_mask_embed.weight.reshape(1, -1, 1, 1).expand(1, -1, 32, 32)
        else:
            if mask.shape[-2:] != (128, 128):
                mask = self.mask_downsample(mask)
            dense = pe.mask_downscaling(mask)
        out = self.sam_mask_decoder(image, pe.dense_pe(), sparse, dense, s0, s1)
        masks, iou, tokens, score = select(*out, multimask)
        present = float(score.reshape(-1)[0]) > 0.0
        if not present:
            masks = torch.full_like(masks, -1024.0)
        high = F.interpolate(masks, size=(512, 512), mode="bilinear", align_corners=False)
        best = 0
        low = masks
        if multimask:
            best = int(torch.argmax(iou[0]))
            low, high = masks[:, best:best + 1], high[:, best:best + 1]
        tok = tokens[:, min(best, tokens.shape[1] - 1)].reshape(1, -1)
        ptr = self.obj_ptr_proj(tok) if present else self.no_obj_ptr
        return {"all_masks": masks, "low_res": low, "high_res": high, "ious": iou, "obj_ptr": ptr,
                "object_score": score}


def fixture_tensors(w, out):
    """The head's outputs, the 512 x 512 logits as every 13th value."""
    return {k: w.sampled(v, 13) if k == "high_res" else w.tensor(v) for k, v in out.items()}


def wave(shape, seed):
    """The test inputs of the decoding side: the same formula as the C++ tests, float64 -> float32."""
    n = 1
    for s in shape:
        n *= s
    i = torch.arange(n, dtype=torch.float64)
    v = torch.sin(0.37 * i * (seed + 1) + 0.11 * seed) * torch.cos(0.013 * i + seed)
    return v.to(torch.float32).reshape(shape)


def disk(size, cy, cx, r):
    y = torch.arange(size, dtype=torch.float64).view(-1, 1)
    x = torch.arange(size, dtype=torch.float64).view(1, -1)
    return (((y - cy) ** 2 + (x - cx) ** 2) <= r * r).to(torch.float32).view(1, 1, size, size)


HEAD_CASES = [  # name, points, mask kind, multimask
    ("box", [(150.0, 160.0, 2), (330.0, 300.0, 3)], None, False),
    ("click", [(240.0, 250.0, 1)], None, True),
    ("mask128", [], "128", False),
    ("mask512", [], "512", False),
]


def decoding_fixtures(encoder_state):
    torch.manual_seed(61)
    d = 32
    model = Decoding(d)
    with torch.no_grad():
        for name, p in model.named_parameters():
            if name.endswith("norm1.weight") or ".norm" in name and name.endswith(".weight"):
                p.copy_(1 + 0.2 * torch.randn_like(p))
            elif name.endswith(".bias"):
                p.copy_(0.1 * torch.randn_like(p))
        # The object is present and the logits span a few units.
        model.sam_mask_decoder.pred_obj_score_head.layers[2].bias.fill_(2.0)
        for m in model.sam_mask_decoder.output_hypernetworks_mlps:
            m.layers[2].weight.mul_(20.0)
    state = dict(encoder_state)
    state.update(model.state_dict())
    torch.save({"model": state}, os.path.join(OUT, "standin.pt"))

    # The variants: replaced tensors under "{variant}/{key}" in variants.pt, removed keys in
    # variants.json.
    dec = "sam_mask_decoder."
    patch = {
        "zero_obj_score/" + dec + "pred_obj_score_head.layers.2.weight": torch.zeros(1, d),
        "zero_obj_score/" + dec + "pred_obj_score_head.layers.2.bias": torch.zeros(1),
        "equal_iou/" + dec + "iou_prediction_head.layers.2.weight": torch.zeros(4, d),
        "equal_iou/" + dec + "iou_prediction_head.layers.2.bias": torch.full((4,), 0.3),
        "tpos_flat/maskmem_tpos_enc": state["maskmem_tpos_enc"].reshape(7, d // 4).clone(),
        "three_mask_tokens/" + dec + "mask_tokens.weight": state[dec + "mask_tokens.weight"][:3].clone(),
    }
    torch.save({"model": patch}, os.path.join(OUT, "variants.pt"))
    with open(os.path.join(OUT, "variants.json"), "w") as f:
        json.dump({"zero_obj_score": {"remove": []}, "equal_iou": {"remove": []},
                   "no_obj_ptr": {"remove": ["no_obj_ptr"]}, "tpos_flat": {"remove": []},
                   "three_mask_tokens": {"remove": []}}, f, indent=1)
        f.write("\n")

    w = Writer()
    cases = []
    with torch.no_grad():
        dec_m = model.sam_mask_decoder
        image = wave((1, d, 32, 32), 1)
        lv0, lv1 = wave((1, d, 128, 128), 2), wave((1, d, 64, 64), 3)
        s0, s1 = dec_m.conv_s0(lv0), dec_m.conv_s1(lv1)
        image_nm = image + model.no_mem_embed.reshape(1, d, 1, 1)
        for name, points, mask_kind, multimask in HEAD_CASES:
            mask = None
            if mask_kind == "128":
                mask = wave((1, 1, 128, 128), 4) * 6.0
            elif mask_kind == "512":
                mask = disk(512, 250.0, 240.0, 60.0)
            out = model.head(image_nm, s0, s1, points, mask, multimask)
            cases.append(dict(name=name, points=[list(p) for p in points], mask=mask_kind, multimask=multimask,
                              tensors=fixture_tensors(w, out)))

        # One decode with memory: the prompted entry, two tracked entries and three pointers.
        mem = d // 4
        memory = wave((1, 3 * 1024 + 3, mem), 5)
        memory_pos = wave((1, 3 * 1024 + 3, mem), 6)
        cur = image.flatten(2).transpose(1, 2)
        pe = sine_pos(32, 32, d).flatten(2).transpose(1, 2)
        attended = model.memory_attention(cur, pe, memory, memory_pos, 3)
        embed = attended.transpose(1, 2).reshape(1, d, 32, 32)
        out = model.head(embed, s0, s1, [(200.0, 210.0, 1), (260.0, 230.0, 0)], None, False)
        tens = fixture_tensors(w, out)
        tens["attended"] = w.tensor(attended)
        cases.append(dict(name="memory", points=[[200.0, 210.0, 1], [260.0, 230.0, 0]], mask=None,
                          multimask=False, tensors=tens))
        # The cross-attention of layer 0 on its own: one frame and four pointers, three frames and
        # four pointers, two frames and no pointer; and the whole memory attention over two frames
        # with a zero position encoding of the current slice.
        ca = model.memory_attention.layers[0].cross_attn_image
        q = wave((1, 1024, d), 7)
        for name, count, pointers in (("rope_1028", 1028, 4), ("rope_3076", 3076, 4), ("rope_2048", 2048, 0)):
            k, v = wave((1, count, mem), 8), wave((1, count, mem), 9)
            cases.append(dict(name=name, pointers=pointers, tensors={"out": w.tensor(ca(q, k, v, pointers))}))
        out = model.memory_attention(cur, torch.zeros_like(cur), wave((1, 2048, mem), 10), wave((1, 2048, mem), 11), 0)
        cases.append(dict(name="memattn_p0", pointers=0, tensors={"attended": w.tensor(out)}))
    with open(os.path.join(OUT, "decoding.bin"), "wb") as f:
        f.write(w.blob)
    with open(os.path.join(OUT, "decoding.json"), "w") as f:
        json.dump({"cases": cases}, f, indent=1)
        f.write("\n")
    print(len(state), "keys in the stand-in,", sum(v.numel() for v in state.values()), "parameters")


def sine_pos(h, w, c):
    """The normalised sine encoding [1, c, h, w] of the image encoder's neck, in float64."""
    half = c // 2
    k = torch.arange(half, dtype=torch.float64)
    t = 10000.0 ** (2 * torch.div(k, 2, rounding_mode="floor") / half)
    v = (torch.arange(h, dtype=torch.float64) + 1) / (h + 1e-6) * 2 * math.pi
    u = (torch.arange(w, dtype=torch.float64) + 1) / (w + 1e-6) * 2 * math.pi
    out = torch.zeros(c, h, w, dtype=torch.float64)
    for i in range(half):
        f = torch.sin if i % 2 == 0 else torch.cos
        out[i] = f(v / t[i])[:, None].expand(h, w)
        out[half + i] = f(u / t[i])[None, :].expand(h, w)
    return out.float()[None]


# ---- the encoder benchmark's peer (bench/medsam2/encoder.cpp) ---------------------------------

def bench_weights(path):
    """Published-size random weights, saved as the model's checkpoint (not committed)."""
    torch.manual_seed(7)
    torch.save({"model": Standin(96, 256).state_dict()}, path)


def bench_time(path, threads, runs):
    """The median of `runs` encoder passes on one random 512 x 512 slice, in seconds."""
    torch.set_num_threads(threads)
    model = Standin(96, 256)
    model.load_state_dict(torch.load(path)["model"])
    x = torch.randn(1, 3, 512, 512, generator=torch.Generator().manual_seed(1))
    times = []
    with torch.no_grad():
        for _ in range(runs):
            start = time.perf_counter()
            model.image_encoder(x)
            times.append(time.perf_counter() - start)
    print(statistics.median(times))


# ---- the decoding benchmark's peer (bench/medsam2/medsam2_decoding.cpp) --------------------------------

BENCH_KEYS = 7 * 1024 + 64  # seven memory frames and sixteen pointers of four tokens


def bench_decode_weights(path):
    """Published-size random weights of the decoding side (not committed)."""
    torch.manual_seed(7)
    torch.save({"model": Decoding(256).state_dict()}, path)


def bench_decode_time(path, threads, runs):
    """The median of `runs` passes of the memory attention and the SAM head with a box."""
    torch.set_num_threads(threads)
    model = Decoding(256)
    model.load_state_dict(torch.load(path)["model"])
    g = torch.Generator().manual_seed(1)
    cur, pos = torch.randn(1, 1024, 256, generator=g), torch.randn(1, 1024, 256, generator=g)
    memory, memory_pos = torch.randn(1, BENCH_KEYS, 64, generator=g), torch.randn(1, BENCH_KEYS, 64, generator=g)
    s0, s1 = torch.randn(1, 32, 128, 128, generator=g), torch.randn(1, 64, 64, 64, generator=g)
    box = [(150.0, 160.0, 2), (330.0, 300.0, 3)]
    times = []
    with torch.no_grad():
        for _ in range(runs):
            start = time.perf_counter()
            x = model.memory_attention(cur, pos, memory, memory_pos, 64)
            model.head(x.transpose(1, 2).reshape(1, 256, 32, 32), s0, s1, box, None, False)
            times.append(time.perf_counter() - start)
    print(statistics.median(times))



# ---- slice tracking: the axial stack, the memory encoding, the tracker and a propagation run ----

def resample_weights(n_in, n_out, cubic, a=-0.5):
    """The per-axis weights of the slice resampler, antialiased, in float64."""
    scale = n_in / n_out
    f = max(scale, 1.0)
    g = 2 * f if cubic else f
    taps = max(math.ceil(2 * g) + 1, 2)
    starts, rows = [], []
    for o in range(n_out):
        c = (o + 0.5) * scale
        start = max(math.floor(c - g + 0.5), 0)
        stop = min(math.floor(c + g + 0.5), n_in)
        stop = min(max(stop, start + 1), start + taps)
        row = [0.0] * taps
        for s in range(start, stop):
            k = abs((s + 0.5 - c) / f)
            if cubic:
                w = ((a + 2) * k - (a + 3)) * k * k + 1 if k < 1 else ((((k - 5) * k + 8) * k - 4) * a if k < 2 else 0.0)
            else:
                w = 1 - k if k < 1 else 0.0
            row[s - start] = w
        total = sum(row)
        if total != 0.0:
            row = [w / total for w in row]
        starts.append(start)
        rows.append(row)
    return starts, rows


def resize_u8(img, out_h, out_w):
    """The byte resampler (Keys cubic, a = -0.5, antialiased) in 22-bit fixed point."""
    import numpy as np

    def fixed(w):
        return int(math.copysign(math.floor(abs(w) * (1 << 22) + 0.5), w))

    def axis(src, n_out):  # along the last axis
        starts, rows = resample_weights(src.shape[-1], n_out, True)
        out = np.zeros(src.shape[:-1] + (n_out,), dtype=np.uint8)
        for o in range(n_out):
            acc = np.full(src.shape[:-1], 1 << 21, dtype=np.int64)
            for l, w in enumerate(rows[o]):
                if starts[o] + l < src.shape[-1]:
                    acc += src[..., starts[o] + l].astype(np.int64) * fixed(w)
            out[..., o] = np.where(acc < (1 << 22), 0, np.minimum(acc >> 22, 255))
        return out

    if img.shape == (out_h, out_w):
        return img.copy()
    return axis(axis(img, out_w).T.copy(), out_h).T.copy()


def phantom_stack(folder):
    """The axial stack of the phantom CT over its whole value range (its lattice is already axial)."""
    import numpy as np
    import pydicom
    files = [pydicom.dcmread(os.path.join(folder, n)) for n in sorted(os.listdir(folder)) if n.startswith("CT_")]
    for ds in files:
        assert [float(v) for v in ds.ImageOrientationPatient] == [1, 0, 0, 0, 1, 0]
    files.sort(key=lambda ds: float(ds.ImagePositionPatient[2]))
    vox = np.stack([ds.pixel_array.astype(np.float64) * float(ds.RescaleSlope) + float(ds.RescaleIntercept)
                    for ds in files]).astype(np.int16)
    lo, hi = np.float32(vox.min()), np.float32(vox.max())
    c = np.clip(vox.astype(np.float32), lo, hi)
    m, r = c.min(), max(c.max() - c.min(), np.float32(1e-6))
    return np.trunc(np.minimum(np.float32(255), np.maximum(np.float32(0), (c - m) / r * np.float32(255)))).astype(np.uint8)


def slice_input(stack_slice):
    import numpy as np
    b = resize_u8(stack_slice, 512, 512).astype(np.float32)
    mean, std = (0.485, 0.456, 0.406), (0.229, 0.224, 0.225)
    ch = [(b / np.float32(255) - np.float32(mu)) / np.float32(sd) for mu, sd in zip(mean, std)]
    return torch.from_numpy(np.stack(ch)[None].astype(np.float32))


def memory_encode(model, embed, low_res, score, prompted):
    """The memory tokens [1, 1024, mem] of a slice."""
    me = model.memory_encoder
    full = F.interpolate(low_res, size=(512, 512), mode="bilinear", align_corners=False)
    mask = (full > 0).float() if prompted else torch.sigmoid(full)
    mask = mask * 20.0 - 10.0
    x = me.pix_feat_proj(embed)
    m = me.mask_downsampler.encoder(mask)
    x = x + m
    for blk in me.fuser.layers:
        y = blk.norm(blk.dwconv(x).permute(0, 2, 3, 1))
        y = blk.pwconv2(F.gelu(blk.pwconv1(y))) * blk.gamma
        x = x + y.permute(0, 3, 1, 2)
    x = me.out_proj(x)
    if not float(score.reshape(-1)[0]) > 0.0:
        x = x + model.no_obj_embed_spatial.reshape(1, -1, 1, 1)
    return x.flatten(2).transpose(1, 2)


def pointer_tpos(positions, slices, width):
    k_max = min(slices, 16)
    denom = max(k_max - 1, 1)
    half = width // 2
    out = torch.zeros(len(positions), width, dtype=torch.float64)
    for e, p in enumerate(positions):
        x = p / denom
        for i in range(half):
            a = x / 10000.0 ** (2 * (i // 2) / half)
            out[e, i], out[e, half + i] = math.sin(a), math.cos(a)
    return out.float()[None]


class TorchTracker:
    """One direction of a run: the memory bank and the decoding of each slice."""

    def __init__(self, model, slices):
        self.model, self.slices = model, slices
        self.prompted, self.tracked = {}, {}
        d = model.no_obj_ptr.shape[1]
        self.pos = sine_pos(32, 32, d // 4).flatten(2).transpose(1, 2)
        self.image_pos = sine_pos(32, 32, d).flatten(2).transpose(1, 2)

    def finish(self, t, embed, out, prompted):
        feats = memory_encode(self.model, embed, out["low_res"], out["object_score"], prompted)
        (self.prompted if prompted else self.tracked)[t] = (feats, out["obj_ptr"])
        return out["low_res"]

    def prompt(self, t, feat, points):
        embed, s0, s1 = feat
        image = embed + self.model.no_mem_embed.reshape(1, -1, 1, 1)
        out = self.model.head(image, s0, s1, points, None, len(points) < 2)
        return self.finish(t, embed, out, True)

    def assemble(self, t, reverse):
        model = self.model
        mem, pos = [], []
        sel = [(6, b) for b in sorted(self.prompted)]
        for d in range(6, 0, -1):
            c = t + d if reverse else t - d
            if c >= 0 and c in self.tracked:
                sel.append((d - 1, c))
        for slot, c in sel:
            feats = (self.prompted.get(c) or self.tracked[c])[0]
            mem.append(feats)
            pos.append(self.pos + model.maskmem_tpos_enc[slot].reshape(1, 1, -1))
        ptrs = [((t - b) * (-1.0 if reverse else 1.0), b) for b in sorted(self.prompted)
                if (b >= t if reverse else b <= t)]
        for k in range(1, min(self.slices, 16)):
            c = t + k if reverse else t - k
            if c < 0 or c >= self.slices:
                break
            if c in self.tracked:
                ptrs.append((float(k), c))
        n_ptr = 0
        if ptrs:
            d = model.no_obj_ptr.shape[1]
            mdim = d // 4
            obj = torch.cat([(self.prompted.get(c) or self.tracked[c])[1].reshape(1, 1, d) for _, c in ptrs], 1)
            mem.append(obj.reshape(1, -1, mdim))
            tp = model.obj_ptr_tpos_proj(pointer_tpos([p for p, _ in ptrs], self.slices, d))
            pos.append(tp.reshape(1, len(ptrs), 1, mdim).expand(1, len(ptrs), d // mdim, mdim).reshape(1, -1, mdim))
            n_ptr = len(ptrs) * (d // mdim)
        return torch.cat(mem, 1), torch.cat(pos, 1), n_ptr

    def track(self, t, feat, reverse):
        embed, s0, s1 = feat
        memory, memory_pos, n_ptr = self.assemble(t, reverse)
        cur = embed.flatten(2).transpose(1, 2)
        x = self.model.memory_attention(cur, self.image_pos, memory, memory_pos, n_ptr)
        out = self.model.head(x.transpose(1, 2).reshape(embed.shape), s0, s1, [], None, True)
        return self.finish(t, embed, out, False)


def standin_models():
    state = torch.load(os.path.join(OUT, "standin.pt"))["model"]
    enc, dec = Standin(4, 32), Decoding(32)
    enc.load_state_dict({k: v for k, v in state.items() if k.startswith("image_encoder.")})
    dec.load_state_dict({k: v for k, v in state.items() if not k.startswith("image_encoder.")})
    return enc.eval(), dec.eval()


TRACK_SLICE, TRACK_EACH_WAY, TRACK_BOX = 20, 5, (30, 30, 66, 66)  # box: X0, Y0, X1, Y1 on the slice


def track_fixtures(phantom):
    """tracking.json / tracking.bin: the memory encoding on synthetic inputs, the memory of three
    tracked slices and the per-slice logits of a run on the phantom (`qrv-dev gen-test-data`)."""
    import hashlib
    import numpy as np
    enc, model = standin_models()
    w = Writer()
    out = {}
    with torch.no_grad():
        d = 32
        embed = wave((1, d, 32, 32), 12)
        low = wave((1, 1, 128, 128), 13) * 8.0
        cases = []
        for name, lr, score, prompted in (
                ("prompted", low, 1.0, True), ("tracked", low, 1.0, False),
                ("absent", torch.full((1, 1, 128, 128), -1024.0), -3.0, True),
                ("zero_prompted", torch.zeros(1, 1, 128, 128), 0.5, True),
                ("zero_tracked", torch.zeros(1, 1, 128, 128), 0.5, False),
                ("score_zero", low, 0.0, False)):
            cases.append({"name": name, "score": score, "prompted": prompted, "low_res": name in ("prompted", "tracked", "score_zero"),
                          "features": w.tensor(memory_encode(model, embed, lr, torch.tensor([[score]]), prompted))})
        out["memory_cases"] = cases

        stack = phantom_stack(phantom)
        depth, rows, cols = stack.shape
        out["stack"] = {"dims": [depth, rows, cols], "sha256": hashlib.sha256(stack.tobytes()).hexdigest()}
        x0, y0, x1, y1 = TRACK_BOX
        points = [(np.float32(x0) * np.float32(512) / np.float32(cols), np.float32(y0) * np.float32(512) / np.float32(rows), 2),
                  (np.float32(x1) * np.float32(512) / np.float32(cols), np.float32(y1) * np.float32(512) / np.float32(rows), 3)]
        points = [(float(x), float(y), l) for x, y, l in points]

        def features(k):
            lv = enc.image_encoder(slice_input(stack[k]))
            dm = model.sam_mask_decoder
            return lv[2], dm.conv_s0(lv[0]), dm.conv_s1(lv[1])

        s = TRACK_SLICE
        lo, hi = max(s - TRACK_EACH_WAY, 0), min(s + TRACK_EACH_WAY, depth - 1)
        logits = {}
        feat_s = features(s)
        fwd = TorchTracker(model, depth)
        logits[s] = fwd.prompt(s, feat_s, points)
        memories = []
        for t in range(s + 1, hi + 1):
            if t <= s + 3:
                memory, memory_pos, n_ptr = fwd.assemble(t, False)
                memories.append({"slice": t, "pointer_tokens": n_ptr, "memory": w.sampled(memory, 7),
                                 "memory_pos": w.sampled(memory_pos, 7)})
            logits[t] = fwd.track(t, features(t), False)
        bwd = TorchTracker(model, depth)
        bwd.prompt(s, feat_s, points)
        for t in range(s - 1, lo - 1, -1):
            logits[t] = bwd.track(t, features(t), True)
        out["memories"] = memories
        run = []
        for t in range(lo, hi + 1):
            up = F.interpolate(logits[t], size=(rows, cols), mode="bilinear", align_corners=False)
            run.append({"slice": t, "logits": w.tensor(up)})
        out["run"] = {"slice": s, "each_way": TRACK_EACH_WAY, "box": list(TRACK_BOX), "threshold": 0.0, "slices": run}
    with open(os.path.join(OUT, "tracking.bin"), "wb") as f:
        f.write(w.blob)
    with open(os.path.join(OUT, "tracking.json"), "w") as f:
        json.dump(out, f, indent=1)
        f.write("\n")




# ---- the tracking benchmark's peer (bench/medsam2/medsam2_tracking.cpp) --------------------------------

def bench_track_weights(path):
    """Published-size random weights of the whole network (not committed)."""
    torch.manual_seed(7)
    state = dict(Standin(96, 256).state_dict())
    state.update(Decoding(256).state_dict())
    torch.save({"model": state}, path)


def bench_track_time(path, threads, runs):
    """The median of `runs` tracked slices: encoding, memory attention over the prompted entry,
    six tracked entries and sixteen pointers, the SAM head and the memory encoding."""
    torch.set_num_threads(threads)
    state = torch.load(path)["model"]
    enc, model = Standin(96, 256), Decoding(256)
    enc.load_state_dict({k: v for k, v in state.items() if k.startswith("image_encoder.")})
    model.load_state_dict({k: v for k, v in state.items() if not k.startswith("image_encoder.")})
    g = torch.Generator().manual_seed(1)
    x = torch.randn(1, 3, 512, 512, generator=g)
    with torch.no_grad():
        lv = enc.image_encoder(x)
        dm = model.sam_mask_decoder
        feat = (lv[2], dm.conv_s0(lv[0]), dm.conv_s1(lv[1]))
        tr = TorchTracker(model, 101)
        tr.prompt(50, feat, [(150.0, 160.0, 2), (330.0, 300.0, 3)])
        for t in range(51, 67):
            tr.track(t, feat, False)
        times = []
        for r in range(runs):
            start = time.perf_counter()
            lv = enc.image_encoder(x)
            f = (lv[2], dm.conv_s0(lv[0]), dm.conv_s1(lv[1]))
            tr.track(67 + r, f, False)
            times.append(time.perf_counter() - start)
    print(statistics.median(times))


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "bench-weights":
        bench_weights(sys.argv[2])
    elif len(sys.argv) == 5 and sys.argv[1] == "bench-time":
        bench_time(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif len(sys.argv) == 3 and sys.argv[1] == "bench-decode-weights":
        bench_decode_weights(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == "bench-track-weights":
        bench_track_weights(sys.argv[2])
    elif len(sys.argv) == 5 and sys.argv[1] == "bench-track-time":
        bench_track_time(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif len(sys.argv) == 3 and sys.argv[1] == "track":
        track_fixtures(sys.argv[2])
    elif len(sys.argv) == 5 and sys.argv[1] == "bench-decode-time":
        bench_decode_time(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        main()
        decoding_fixtures(encoder_fixtures())
