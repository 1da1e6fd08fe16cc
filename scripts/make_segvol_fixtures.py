#!/usr/bin/python3
"""Makes the SegVol network fixtures of tests/segvol with Debian's python3-torch (CPU).

Run once by hand (`/usr/bin/python3 scripts/make_segvol_fixtures.py [--no-runs]`); the files it
writes under tests/data/segvol/ are committed, so the tests never need torch. The whole-run
references (segment_*.bin, some 35 network passes) are left alone with --no-runs. With --phantom it
writes only the phantom's whole runs (segment_phantom_*.bin) from the committed weights and the
phantom's preparation that tests/segvol/make_references.py --phantom DIR wrote.

The network is a scaled-down stand-in with the published key names and the published geometry
(32 x 256 x 256 input, 4 x 16 x 16 patches, 2,048 tokens, 8 x 16 x 16 token grid, up-scaling to
32 x 64 x 64) but narrow layers: width 48 (12 heads of 4, depth 2, MLP 192), decoder heads 8 on an
internal width of 24 (down-sampled blocks), decoder MLP 64, IoU head 16. Every forward pass is
written by hand in float64, attention included, from the weights rounded to float16 (so the
committed weight file stores them exactly in half precision).

Files:
  net.safetensors   the weights under their cache names (F16), with the text side: CLIP's text
                    model (width 8, 8 heads, 2 layers, MLP 32; 49,408 token rows, zero for ids the
                    test tokeniser never gives; 77 positions) and dim_align (8 to 48)
  ref.safetensors   inputs other than the volume, and torch's outputs (F32)
  segment_box.bin, segment_points.bin   whole runs (search pass, 16 overlapping windows, averaged
                    logits) on a 70 x 300 x 300 prepared volume: the mask's run lengths and the
                    voxels whose averaged logit lies within 1e-4 of the threshold's
  segment_phantom_box.bin, segment_phantom_point.bin   the same for the phantom end to end (--phantom):
                    a box over the whole prepared volume (search skipped) and one click (search
                    pass), the masks laid back onto the series' voxels
  checkpoint_prefixed.bin, checkpoint_plain.bin   two tiny torch.save checkpoints for the weight
                    conversion: "model." prefixed and not, with a mask-downscaling tensor and an
                    int64 position_ids entry that the conversion drops.
The volume is not stored: value i is ((i * 2654435761 mod 2^32) >> 16) / 32768 - 1, which the tests
compute exactly in single precision.
"""
import json
import math
import os
import struct

import sys

import torch
import torch.nn.functional as F

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "segvol")

W = 48            # width of the image encoder, the prompt encoder and the decoder
VIT_DEPTH = 2
VIT_HEADS = 12
VIT_MLP = 192
DEC_HEADS = 8
DEC_MLP = 64
IOU_HIDDEN = 16
UP1 = W // 4
UP2 = W // 8
CLIP_W = 8        # the CLIP text model: 8 heads of 1, 2 layers, MLP 32, projected to W by dim_align
CLIP_HEADS = 8
CLIP_LAYERS = 2
CLIP_MLP = 32
CLIP_KEPT = 512 + 176  # the test tokeniser's ids: byte symbols with and without "</w>", its merges
CLIP = "text_encoder.clip_text_model.text_model"

torch.manual_seed(63)
D = torch.float64


def rnd(*shape, scale=None):
    if scale is None:
        scale = 1.0 / math.sqrt(shape[-1]) if len(shape) > 1 else 0.1
    return (torch.randn(*shape, dtype=D) * scale).half().to(D)


def norm_w(n):
    return (1.0 + 0.1 * torch.randn(n, dtype=D)).half().to(D)


def make_weights():
    s = {}
    p = "image_encoder.patch_embedding"
    s[f"{p}.patch_embeddings.1.weight"] = rnd(W, 1024)
    s[f"{p}.patch_embeddings.1.bias"] = rnd(W)
    s[f"{p}.position_embeddings"] = rnd(1, 2048, W, scale=0.5)
    for i in range(VIT_DEPTH):
        b = f"image_encoder.blocks.{i}"
        s[f"{b}.norm1.weight"], s[f"{b}.norm1.bias"] = norm_w(W), rnd(W)
        s[f"{b}.attn.qkv.weight"] = rnd(3 * W, W, scale=2.0 / math.sqrt(W))
        s[f"{b}.attn.out_proj.weight"], s[f"{b}.attn.out_proj.bias"] = rnd(W, W), rnd(W)
        s[f"{b}.norm2.weight"], s[f"{b}.norm2.bias"] = norm_w(W), rnd(W)
        s[f"{b}.mlp.linear1.weight"], s[f"{b}.mlp.linear1.bias"] = rnd(VIT_MLP, W), rnd(VIT_MLP)
        s[f"{b}.mlp.linear2.weight"], s[f"{b}.mlp.linear2.bias"] = rnd(W, VIT_MLP), rnd(W)
    s["image_encoder.norm.weight"], s["image_encoder.norm.bias"] = norm_w(W), rnd(W)

    s["prompt_encoder.pe_layer.positional_encoding_gaussian_matrix"] = rnd(3, W // 2, scale=1.0)
    for i in range(4):
        s[f"prompt_encoder.point_embeddings.{i}.weight"] = rnd(1, W, scale=1.0)
    s["prompt_encoder.not_a_point_embed.weight"] = rnd(1, W, scale=1.0)
    s["prompt_encoder.no_mask_embed.weight"] = rnd(1, W, scale=1.0)

    def attn(prefix, rate):
        inner = W // rate
        for n, (o, i) in (("q_proj", (inner, W)), ("k_proj", (inner, W)), ("v_proj", (inner, W)),
                          ("out_proj", (W, inner))):
            s[f"{prefix}.{n}.weight"], s[f"{prefix}.{n}.bias"] = rnd(o, i), rnd(o)

    def norm(prefix):
        s[f"{prefix}.weight"], s[f"{prefix}.bias"] = norm_w(W), rnd(W)

    def mlp(prefix, sizes, last_scale=1.0):
        for j in range(3):
            scale = (last_scale if j == 2 else 1.0) / math.sqrt(sizes[j])
            s[f"{prefix}.layers.{j}.weight"] = rnd(sizes[j + 1], sizes[j], scale=scale)
            s[f"{prefix}.layers.{j}.bias"] = rnd(sizes[j + 1])

    m = "mask_decoder"
    for l in range(2):
        lp = f"{m}.transformer.layers.{l}"
        attn(f"{lp}.self_attn", 1)
        norm(f"{lp}.norm1")
        attn(f"{lp}.cross_attn_token_to_image", 2)
        norm(f"{lp}.norm2")
        s[f"{lp}.mlp.lin1.weight"], s[f"{lp}.mlp.lin1.bias"] = rnd(DEC_MLP, W), rnd(DEC_MLP)
        s[f"{lp}.mlp.lin2.weight"], s[f"{lp}.mlp.lin2.bias"] = rnd(W, DEC_MLP), rnd(W)
        norm(f"{lp}.norm3")
        norm(f"{lp}.norm4")
        attn(f"{lp}.cross_attn_image_to_token", 2)
    attn(f"{m}.transformer.final_attn_token_to_image", 2)
    norm(f"{m}.transformer.norm_final_attn")
    s[f"{m}.iou_token.weight"] = rnd(1, W, scale=1.0)
    s[f"{m}.mask_tokens.weight"] = rnd(4, W, scale=1.0)
    s[f"{m}.output_upscaling.0.weight"] = rnd(W, UP1, 2, 2, 2, scale=1.0 / math.sqrt(W))
    s[f"{m}.output_upscaling.0.bias"] = rnd(UP1)
    # Quantised norm values (steps of 1/16) keep the large norm tensors compressible.
    s[f"{m}.output_upscaling.1.weight"] = 1.0 + torch.randint(-2, 3, (UP1, 16, 32, 32)).to(D) / 16
    s[f"{m}.output_upscaling.1.bias"] = torch.randint(-2, 3, (UP1, 16, 32, 32)).to(D) / 16
    s[f"{m}.output_upscaling.3.weight"] = rnd(UP1, UP2, 2, 2, 2, scale=1.0 / math.sqrt(UP1))
    s[f"{m}.output_upscaling.3.bias"] = rnd(UP2)
    for i in range(4):
        mlp(f"{m}.output_hypernetworks_mlps.{i}", (W, W, W, UP2), last_scale=3.0)
    mlp(f"{m}.iou_prediction_head", (W, IOU_HIDDEN, IOU_HIDDEN, 4))
    s[f"{m}.txt_align_upscaled_embedding.weight"] = rnd(UP2, W)
    s[f"{m}.txt_align_upscaled_embedding.bias"] = rnd(UP2)
    return s


def make_clip_weights():
    """The text side: CLIP's text transformer and dim_align. Token rows of ids that the test
    tokeniser never gives are zero (the table keeps its 49,408 rows)."""
    s = {}
    tok = rnd(49408, CLIP_W, scale=1.0)
    tok[CLIP_KEPT:49406] = 0
    s[f"{CLIP}.embeddings.token_embedding.weight"] = tok
    s[f"{CLIP}.embeddings.position_embedding.weight"] = rnd(77, CLIP_W, scale=0.5)
    for i in range(CLIP_LAYERS):
        pre = f"{CLIP}.encoder.layers.{i}"
        for n in ("layer_norm1", "layer_norm2"):
            s[f"{pre}.{n}.weight"], s[f"{pre}.{n}.bias"] = norm_w(CLIP_W), rnd(CLIP_W)
        for n in ("q_proj", "k_proj", "v_proj", "out_proj"):
            s[f"{pre}.self_attn.{n}.weight"], s[f"{pre}.self_attn.{n}.bias"] = rnd(CLIP_W, CLIP_W), rnd(CLIP_W)
        s[f"{pre}.mlp.fc1.weight"], s[f"{pre}.mlp.fc1.bias"] = rnd(CLIP_MLP, CLIP_W), rnd(CLIP_MLP)
        s[f"{pre}.mlp.fc2.weight"], s[f"{pre}.mlp.fc2.bias"] = rnd(CLIP_W, CLIP_MLP), rnd(CLIP_W)
    s[f"{CLIP}.final_layer_norm.weight"], s[f"{CLIP}.final_layer_norm.bias"] = norm_w(CLIP_W), rnd(CLIP_W)
    s["text_encoder.dim_align.weight"], s["text_encoder.dim_align.bias"] = rnd(W, CLIP_W, scale=1.0), rnd(W)
    return s


def clip_forward(s, ids):
    n = len(ids)
    x = s[f"{CLIP}.embeddings.token_embedding.weight"][torch.tensor(ids)]
    x = x + s[f"{CLIP}.embeddings.position_embedding.weight"][:n]
    causal = torch.full((n, n), float("-inf"), dtype=D).triu(1)
    d = CLIP_W // CLIP_HEADS
    for i in range(CLIP_LAYERS):
        pre = f"{CLIP}.encoder.layers.{i}"
        h = ln(x, s[f"{pre}.layer_norm1.weight"], s[f"{pre}.layer_norm1.bias"])
        q, k, v = (lin(s, f"{pre}.self_attn.{p}", h).reshape(n, CLIP_HEADS, d).transpose(0, 1)
                   for p in ("q_proj", "k_proj", "v_proj"))
        a = torch.softmax(q @ k.transpose(1, 2) / math.sqrt(d) + causal, dim=-1) @ v
        x = x + lin(s, f"{pre}.self_attn.out_proj", a.transpose(0, 1).reshape(n, CLIP_W))
        h = ln(x, s[f"{pre}.layer_norm2.weight"], s[f"{pre}.layer_norm2.bias"])
        f = lin(s, f"{pre}.mlp.fc1", h)
        x = x + lin(s, f"{pre}.mlp.fc2", f * torch.sigmoid(1.702 * f))
    x = ln(x, s[f"{CLIP}.final_layer_norm.weight"], s[f"{CLIP}.final_layer_norm.bias"])
    top = max(ids)
    at = max(i for i, t in enumerate(ids) if t == top)
    return lin(s, "text_encoder.dim_align", x[at])


# Token ids of "A computerized tomography of a liver." with the test tokeniser (references.json).
LIVER_IDS = [49406, 320, 531, 527, 530, 320, 653, 269, 49407]


def volume():
    i = torch.arange(32 * 256 * 256, dtype=torch.int64)
    h = (i * 2654435761) % (1 << 32)
    return ((h >> 16).to(D) / 32768 - 1).reshape(32, 256, 256)


def ln(x, w, b):
    return F.layer_norm(x, (x.shape[-1],), w, b, 1e-5)


def gelu(x):
    return 0.5 * x * (1 + torch.erf(x / math.sqrt(2)))


# Query rows per attention step in the whole-run references (None: all at once); row blocks keep
# the score matrices small when many windows run.
ATTN_ROWS = None


def attention(q, k, v, heads):
    n, width = q.shape
    d = width // heads
    qh = q.reshape(n, heads, d).transpose(0, 1)
    kh = k.reshape(-1, heads, d).transpose(0, 1)
    vh = v.reshape(-1, heads, d).transpose(0, 1)
    if ATTN_ROWS is None:
        a = torch.softmax(qh @ kh.transpose(1, 2) / math.sqrt(d), dim=-1)
        return (a @ vh).transpose(0, 1).reshape(n, width)
    out = torch.empty(heads, n, d, dtype=q.dtype)
    for r in range(0, n, ATTN_ROWS):
        a = torch.softmax(qh[:, r:r + ATTN_ROWS] @ kh.transpose(1, 2) / math.sqrt(d), dim=-1)
        out[:, r:r + ATTN_ROWS] = a @ vh
    return out.transpose(0, 1).reshape(n, width)


def lin(s, prefix, x):
    out = x @ s[f"{prefix}.weight"].T
    if f"{prefix}.bias" in s:
        out = out + s[f"{prefix}.bias"]
    return out


def patchify(vol):
    return vol.reshape(8, 4, 16, 16, 16, 16).permute(0, 2, 4, 1, 3, 5).reshape(2048, 1024)


def vit(s, vol):
    x = lin(s, "image_encoder.patch_embedding.patch_embeddings.1", patchify(vol))
    x = x + s["image_encoder.patch_embedding.position_embeddings"][0]
    for i in range(VIT_DEPTH):
        b = f"image_encoder.blocks.{i}"
        h = ln(x, s[f"{b}.norm1.weight"], s[f"{b}.norm1.bias"])
        qkv = h @ s[f"{b}.attn.qkv.weight"].T
        a = attention(qkv[:, :W], qkv[:, W:2 * W], qkv[:, 2 * W:], VIT_HEADS)
        x = x + lin(s, f"{b}.attn.out_proj", a)
        h = ln(x, s[f"{b}.norm2.weight"], s[f"{b}.norm2.bias"])
        x = x + lin(s, f"{b}.mlp.linear2", gelu(lin(s, f"{b}.mlp.linear1", h)))
    return ln(x, s["image_encoder.norm.weight"], s["image_encoder.norm.bias"])


def pe_encoding(s, c):
    u = 2 * c - 1
    p = 2 * math.pi * (u @ s["prompt_encoder.pe_layer.positional_encoding_gaussian_matrix"])
    return torch.cat([torch.sin(p), torch.cos(p)], dim=-1)


def encode_coords(s, c):
    c = c.clone()
    c[:, 0] /= 256
    c[:, 1] /= 32
    c[:, 2] /= 256
    return pe_encoding(s, c)


def dense_pe(s):
    i, j, k = torch.meshgrid(torch.arange(8, dtype=D), torch.arange(16, dtype=D), torch.arange(16, dtype=D),
                             indexing="ij")
    c = torch.stack([(j + 0.5) / 16, (i + 0.5) / 8, (k + 0.5) / 16], dim=-1).reshape(2048, 3)
    return pe_encoding(s, c)


def prompts(s, points, labels, boxes, text):
    rows = []
    if points:
        c = torch.tensor(points, dtype=D) + 0.5
        lab = list(labels)
        if not boxes:
            c = torch.cat([c, torch.full((1, 3), 0.5, dtype=D)])
            lab.append(-1)
        e = encode_coords(s, c)
        for r, l in enumerate(lab):
            if l == 0:
                e[r] += s["prompt_encoder.point_embeddings.0.weight"][0]
            elif l == -1:
                e[r] = s["prompt_encoder.not_a_point_embed.weight"][0]
            else:
                e[r] += s["prompt_encoder.point_embeddings.1.weight"][0]
        rows.append(e)
    if boxes:
        c = torch.tensor(boxes, dtype=D).reshape(-1, 3) + 0.5
        e = encode_coords(s, c)
        e[0::2] += s["prompt_encoder.point_embeddings.2.weight"][0]
        e[1::2] += s["prompt_encoder.point_embeddings.3.weight"][0]
        rows.append(e)
    if text is not None:
        rows.append(text.reshape(1, W))
    return torch.cat(rows) if rows else torch.zeros(0, W, dtype=D)


def dec_attn(s, prefix, q, k, v):
    return lin(s, f"{prefix}.out_proj",
               attention(lin(s, f"{prefix}.q_proj", q), lin(s, f"{prefix}.k_proj", k), lin(s, f"{prefix}.v_proj", v),
                         DEC_HEADS))


def dec_mlp(s, prefix, x):
    for j in range(3):
        x = lin(s, f"{prefix}.layers.{j}", x)
        if j < 2:
            x = torch.relu(x)
    return x


def decoder(s, emb, pe, sparse, text):
    m = "mask_decoder"
    out_tokens = torch.cat([s[f"{m}.iou_token.weight"], s[f"{m}.mask_tokens.weight"]])
    tokens = torch.cat([out_tokens, sparse])
    keys = emb + s["prompt_encoder.no_mask_embed.weight"]
    queries = tokens.clone()
    for l in range(2):
        lp = f"{m}.transformer.layers.{l}"
        nm = lambda n, x: ln(x, s[f"{lp}.{n}.weight"], s[f"{lp}.{n}.bias"])
        if l == 0:
            queries = dec_attn(s, f"{lp}.self_attn", queries, queries, queries)
        else:
            q = queries + tokens
            queries = queries + dec_attn(s, f"{lp}.self_attn", q, q, queries)
        queries = nm("norm1", queries)
        queries = queries + dec_attn(s, f"{lp}.cross_attn_token_to_image", queries + tokens, keys + pe, keys)
        queries = nm("norm2", queries)
        queries = queries + lin(s, f"{lp}.mlp.lin2", torch.relu(lin(s, f"{lp}.mlp.lin1", queries)))
        queries = nm("norm3", queries)
        keys = keys + dec_attn(s, f"{lp}.cross_attn_image_to_token", keys + pe, queries + tokens, queries)
        keys = nm("norm4", keys)
    fp = f"{m}.transformer.final_attn_token_to_image"
    queries = queries + dec_attn(s, fp, queries + tokens, keys + pe, keys)
    queries = ln(queries, s[f"{m}.transformer.norm_final_attn.weight"], s[f"{m}.transformer.norm_final_attn.bias"])
    act = keys.T.reshape(1, W, 8, 16, 16)
    u = F.conv_transpose3d(act, s[f"{m}.output_upscaling.0.weight"], s[f"{m}.output_upscaling.0.bias"], stride=2)[0]
    u = F.layer_norm(u, u.shape, s[f"{m}.output_upscaling.1.weight"], s[f"{m}.output_upscaling.1.bias"], 1e-5)
    u = gelu(u)
    u = F.conv_transpose3d(u[None], s[f"{m}.output_upscaling.3.weight"], s[f"{m}.output_upscaling.3.bias"], stride=2)[0]
    u = gelu(u).reshape(UP2, -1)
    hyper = torch.stack([dec_mlp(s, f"{m}.output_hypernetworks_mlps.{i}", queries[1 + i]) for i in range(4)])
    masks = hyper @ u
    if text is not None:
        masks = masks + lin(s, f"{m}.txt_align_upscaled_embedding", text.reshape(1, W)) @ u
    iou = dec_mlp(s, f"{m}.iou_prediction_head", queries[0])
    return masks, iou


# ---- a whole run (locate, windows, averaged logits) on a 70 x 300 x 300 prepared volume ----------
G = (32, 256, 256)
SEG_DIMS = (70, 300, 300)


def prepared_volume(dims):
    """Value i is ((i * 2654435761 mod 2^32) >> 16) / 65536: exact in single precision."""
    i = torch.arange(dims[0] * dims[1] * dims[2], dtype=torch.int64)
    return (((i * 2654435761) % (1 << 32)) >> 16).to(D).div(65536).reshape(dims)


def run_window(s, pe, image, points, labels, boxes):
    masks, _ = decoder(s, vit(s, image), pe, prompts(s, points, labels, boxes, None), None)
    m = masks[0].reshape(1, 1, 32, 64, 64)
    return F.interpolate(m, size=G, mode="trilinear", align_corners=False)[0, 0]


def window_starts(n, win, step):
    if n <= win:
        return [0]
    out, k = [], 0
    while True:
        start = min(k * step, n - win)
        if not out or out[-1] != start:
            out.append(start)
        if start + win >= n:
            return out
        k += 1


def segment(s, pe, data, points, labels, boxes, skip_search, threshold=0.5, overlap=0.5):
    """The locate-then-refine run of the engine, step by step, on a prepared volume `data`."""
    d = data.shape
    f32 = lambda v: float(torch.tensor(v, dtype=torch.float32))
    if skip_search and boxes:
        b = boxes[0]
        lo = [int(max(b[k], 0)) for k in range(3)]
        hi = [min(int(max(b[k + 3], 0)) + 1, d[k]) for k in range(3)]
        for k in range(3):
            ext = hi[k] - lo[k]
            pad = 0 if ext >= G[k] else (G[k] - ext) // 2
            lo[k], hi[k] = max(lo[k] - pad, 0), min(hi[k] + pad, d[k])
    else:
        small = F.interpolate(data[None, None], size=G, mode="nearest-exact")[0, 0]
        gboxes = [tuple(min(max(f32(c * f32(G[k % 3] / d[k % 3])), 0), G[k % 3] - 1) for k, c in enumerate(b))
                  for b in boxes]
        gpoints = [tuple(f32(f32(p[k] * G[k]) / d[k]) for k in range(3)) for p in points]
        logits = run_window(s, pe, small, gpoints, labels, gboxes)
        t = -math.log(1 / threshold - 1)
        # The located box must not hang on a logit within reach of float32 rounding.
        for margin in (-1e-3, 1e-3):
            idx = (logits > t + margin).nonzero()
            assert idx.shape[0] > 0
            if margin < 0:
                loose = (idx.min(0).values.tolist(), idx.max(0).values.tolist())
            else:
                assert (idx.min(0).values.tolist(), idx.max(0).values.tolist()) == loose, "fragile search box"
        blo, bhi = loose[0], [v + 1 for v in loose[1]]
        sc = [d[0] * 0.03125, d[1] * 0.00390625, d[2] * 0.00390625]
        lo, hi = [0] * 3, [0] * 3
        for k in range(3):
            ext = bhi[k] - blo[k]
            pad = 0 if ext >= G[k] else (G[k] - ext) // 2
            l, h = max(blo[k] - pad, 0), min(bhi[k] + pad, G[k])
            lo[k] = min(math.floor(l * sc[k]), d[k] - 1)
            hi[k] = min(max(math.ceil(h * sc[k]), lo[k] + 1), d[k])
    size = [hi[k] - lo[k] for k in range(3)]
    P = [max(size[k], G[k]) for k in range(3)]
    roi = torch.zeros(P, dtype=D)
    roi[:size[0], :size[1], :size[2]] = data[lo[0]:hi[0], lo[1]:hi[1], lo[2]:hi[2]]
    step = [max(1, int(f32(f32(1 - overlap) * G[k]))) for k in range(3)]
    starts = [window_starts(P[k], G[k], step[k]) for k in range(3)]
    rboxes = [tuple(max(c - lo[k % 3], 0) for k, c in enumerate(b)) for b in boxes]
    rpoints = [tuple(p[k] - lo[k] for k in range(3)) for p in points]
    total = torch.zeros(P, dtype=D)
    count = torch.zeros(P, dtype=D)
    n = 0
    for a in starts[0]:
        for b in starts[1]:
            for c in starts[2]:
                w = (a, b, c)
                wb = [tuple(min(max(v - w[k % 3], 0), G[k % 3] - 1) for k, v in enumerate(r)) for r in rboxes]
                keep = [i for i, p in enumerate(rpoints) if all(w[k] <= p[k] < w[k] + G[k] for k in range(3))]
                wp = [tuple(rpoints[i][k] - w[k] for k in range(3)) for i in keep]
                wl = [labels[i] for i in keep]
                image = roi[a:a + G[0], b:b + G[1], c:c + G[2]]
                total[a:a + G[0], b:b + G[1], c:c + G[2]] += run_window(s, pe, image, wp, wl, wb)
                count[a:a + G[0], b:b + G[1], c:c + G[2]] += 1
                n += 1
    avg = (total / count.clamp(min=1))[:size[0], :size[1], :size[2]]
    full = torch.full(d, float("-inf"), dtype=D)
    full[lo[0]:hi[0], lo[1]:hi[1], lo[2]:hi[2]] = avg
    return full, n


def runs(mask):
    """Run lengths of the flat 0/1 mask, starting with a run of zeros (possibly empty)."""
    flat = mask.reshape(-1).to(torch.int8)
    change = (flat[1:] != flat[:-1]).nonzero().reshape(-1) + 1
    edges = torch.cat([torch.tensor([0]), change, torch.tensor([flat.numel()])])
    lengths = (edges[1:] - edges[:-1]).tolist()
    return ([0] if flat[0] == 1 else []) + lengths


def write_run(name, mask, near):
    """name.bin: uint32 little endian: the number of runs of the flat 0/1 `mask`, the runs, the
    number of voxels flagged in `near` (averaged logit within 1e-4 of the threshold's), and their
    flat indices."""
    r = runs(mask)
    near = near.reshape(-1).nonzero().reshape(-1).tolist()
    print(name, "voxels", int(mask.sum()), "runs", len(r), "near", len(near))
    with open(os.path.join(OUT, name + ".bin"), "wb") as f:
        f.write(struct.pack(f"<I{len(r)}I", len(r), *r))
        f.write(struct.pack(f"<I{len(near)}I", len(near), *near))


def write_segment_references(s, pe):
    """segment_*.bin: the whole runs on the 70 x 300 x 300 volume (see write_run)."""
    global ATTN_ROWS
    ATTN_ROWS = 128
    data = prepared_volume(SEG_DIMS)
    cases = {
        # A box over the whole volume, search skipped: 4 x 2 x 2 windows; one click inside.
        "segment_box": ([(35.0, 150.0, 150.0)], [1], [(0.0, 0.0, 0.0, 69.0, 299.0, 299.0)], True),
        # The search pass locates the structure from two clicks.
        "segment_points": ([(20.0, 100.0, 200.0), (50.0, 250.0, 40.0)], [1, 0], [], False),
    }
    for name, (points, labels, boxes, skip) in cases.items():
        avg, n = segment(s, pe, data, points, labels, boxes, skip)
        print(name, "windows", n)
        write_run(name, avg > 0, avg.abs() < 1e-4)


def read_safetensors(path):
    with open(path, "rb") as f:
        n = struct.unpack("<Q", f.read(8))[0]
        header = json.loads(f.read(n))
        blob = f.read()
    out = {}
    for name, e in header.items():
        if name == "__metadata__":
            continue
        a, b = e["data_offsets"]
        t = torch.frombuffer(bytearray(blob[a:b]), dtype=torch.float16 if e["dtype"] == "F16" else torch.float32)
        out[name] = t.reshape(e["shape"]).to(D)
    return out


def write_phantom_references():
    """segment_phantom_*.bin: whole runs on the phantom end to end. The input is the numpy
    preparation of the phantom (case prepare_phantom of tests/segvol/make_references.py); the
    masks are laid back onto the series' voxels (slice, row, column order) as the engine returns
    them: the crop undone, the flips undone, the axes put back."""
    global ATTN_ROWS
    ATTN_ROWS = 128
    s = read_safetensors(os.path.join(OUT, "net.safetensors"))
    pe = dense_pe(s)
    with open(os.path.join(OUT, "references.json")) as f:
        case = next(c for c in json.load(f)["cases"] if c["op"] == "prepare_phantom")
    p = case["params"]
    d = p["crop_size"]
    raw = open(os.path.join(OUT, case["file"]), "rb").read()
    data = torch.tensor(struct.unpack(f"<{d[0] * d[1] * d[2]}f", raw), dtype=D).reshape(d)

    def to_volume(a):
        full = torch.zeros(p["canonical_dims"], dtype=a.dtype)
        c0 = p["crop_start"]
        full[c0[0]:c0[0] + d[0], c0[1]:c0[1] + d[1], c0[2]:c0[2] + d[2]] = a
        for k in range(3):
            if p["flips"][k]:
                full = full.flip(k)
        order = [2 - a for a in p["axes"]]  # array axis of the series behind each canonical axis
        return full.permute([order.index(j) for j in range(3)]).contiguous()

    cases = {
        # A box over the whole prepared volume, search skipped.
        "segment_phantom_box": ([], [], [(0.0, 0.0, 0.0, d[0] - 1.0, d[1] - 1.0, d[2] - 1.0)], True),
        # One click in the middle, located by the search pass.
        "segment_phantom_point": ([(d[0] // 2 + 0.0, d[1] // 2 + 0.0, d[2] // 2 + 0.0)], [1], [], False),
    }
    for name, (points, labels, boxes, skip) in cases.items():
        avg, n = segment(s, pe, data, points, labels, boxes, skip)
        print(name, "windows", n)
        write_run(name, to_volume(avg > 0), to_volume(avg.abs() < 1e-4))


def write_safetensors(path, tensors, dtype):
    header, blobs, off = {}, [], 0
    for name in sorted(tensors):
        t = tensors[name].detach().to(torch.float16 if dtype == "F16" else torch.float32).contiguous()
        b = t.numpy().astype("<f2" if dtype == "F16" else "<f4").tobytes()
        header[name] = {"dtype": dtype, "shape": list(t.shape), "data_offsets": [off, off + len(b)]}
        blobs.append(b)
        off += len(b)
    h = json.dumps(header, separators=(",", ":")).encode()
    h += b" " * ((8 - len(h) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(h)) + h + b"".join(blobs))


# The prompt of the reference pass: two clicks (foreground, background), a box and a text embedding.
POINTS = [(5.0, 100.0, 120.0), (20.0, 30.0, 40.0)]
LABELS = [1, 0]
BOX = [(2.0, 50.0, 60.0, 18.0, 150.0, 170.0)]
MASK_STRIDE = 61


def main():
    if "--phantom" in sys.argv:
        write_phantom_references()
        return
    os.makedirs(OUT, exist_ok=True)
    s = make_weights()
    vol = volume()
    text = rnd(W, scale=1.0)
    emb = vit(s, vol)
    pe = dense_pe(s)
    sparse_full = prompts(s, POINTS, LABELS, BOX, text)
    sparse_points = prompts(s, POINTS, LABELS, [], None)
    masks, iou = decoder(s, emb, pe, sparse_full, text)
    masks_pts, iou_pts = decoder(s, emb, pe, sparse_points, None)
    print("logit range", float(masks.min()), float(masks.max()), "vit max", float(emb.abs().max()))
    # Drawn after everything above, so the image side keeps its values.
    text_side = make_clip_weights()
    liver = clip_forward(text_side, LIVER_IDS)
    write_safetensors(os.path.join(OUT, "net.safetensors"), {**s, **text_side}, "F16")
    ref = {
        "text": text,
        "vit": emb,
        "dense_pe": pe,
        "sparse_full": sparse_full,
        "sparse_points": sparse_points,
        "masks_full": masks.reshape(-1)[::MASK_STRIDE],
        "iou_full": iou,
        "masks_points": masks_pts.reshape(-1)[::MASK_STRIDE],
        "iou_points": iou_pts,
        "text_liver": liver,
    }
    write_safetensors(os.path.join(OUT, "ref.safetensors"), ref, "F32")

    if "--no-runs" not in sys.argv:
        write_segment_references(s, pe)

    # Tiny checkpoints for the conversion: the same three tensors, with and without "model.".
    keep = {
        "image_encoder.norm.weight": s["image_encoder.norm.weight"].float(),
        "prompt_encoder.no_mask_embed.weight": s["prompt_encoder.no_mask_embed.weight"].double(),
        "mask_decoder.iou_token.weight": s["mask_decoder.iou_token.weight"].half(),
    }
    extra = {
        "prompt_encoder.mask_downscaling.0.weight": torch.ones(4, 1, 2, 2, 2),
        "text_encoder.clip_text_model.text_model.embeddings.position_ids": torch.arange(77).reshape(1, 77),
    }
    for name, prefix in (("checkpoint_prefixed.bin", "model."), ("checkpoint_plain.bin", "")):
        state = {prefix + k: v.clone() for k, v in {**keep, **extra}.items()}
        torch.save(state, os.path.join(OUT, name))


if __name__ == "__main__":
    main()
