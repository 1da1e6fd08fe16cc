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


# ---- the decoding benchmark's peer (bench/medsam2/medsam2_decoding.cpp) --------------------------------

BENCH_KEYS = 7 * 1024 + 64  # seven memory frames and sixteen pointers of four tokens


def bench_decode_weights(path):
    """Published-size random weights of the decoding side (not committed)."""
    torch.manual_seed(7)
    torch.save({"model": Decoding(256).state_dict()}, path)


def bench_decode_time(path, threads, runs):
    """The minimum of `runs` passes of the memory attention and the SAM head with a box."""
    torch.set_num_threads(threads)
    model = Decoding(256)
    model.load_state_dict(torch.load(path)["model"])
    g = torch.Generator().manual_seed(1)
    cur, pos = torch.randn(1, 1024, 256, generator=g), torch.randn(1, 1024, 256, generator=g)
    memory, memory_pos = torch.randn(1, BENCH_KEYS, 64, generator=g), torch.randn(1, BENCH_KEYS, 64, generator=g)
    s0, s1 = torch.randn(1, 32, 128, 128, generator=g), torch.randn(1, 64, 64, 64, generator=g)
    box = [(150.0, 160.0, 2), (330.0, 300.0, 3)]
    best = float("inf")
    with torch.no_grad():
        for _ in range(runs):
            start = time.perf_counter()
            x = model.memory_attention(cur, pos, memory, memory_pos, 64)
            model.head(x.transpose(1, 2).reshape(1, 256, 32, 32), s0, s1, box, None, False)
            best = min(best, time.perf_counter() - start)
    print(best)

if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "bench-weights":
        bench_weights(sys.argv[2])
    elif len(sys.argv) == 5 and sys.argv[1] == "bench-time":
        bench_time(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif len(sys.argv) == 3 and sys.argv[1] == "bench-decode-weights":
        bench_decode_weights(sys.argv[2])
    elif len(sys.argv) == 5 and sys.argv[1] == "bench-decode-time":
        bench_decode_time(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        main()
        decoding_fixtures(encoder_fixtures())
