#!/usr/bin/python3
"""Writes the reference values of the SegVol preparation tests, computed with numpy and torch.

Run with Debian's python3-numpy, python3-torch, python3-regex (the tokeniser's word pattern) and
python3-pydicom:
/usr/bin/python3 tests/segvol/make_references.py [--phantom DIR]
DIR is a folder written by `qrv-dev gen-test-data`; without it the phantom case is kept as it is.
It rewrites tests/data/segvol/: one raw little-endian file per case holding its float32 arrays
one after the other, and references.json naming each case's operation, parameters and arrays
(name, shape) in file order. The tests read only these files; they never need numpy or torch.
"""
import collections
import json
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "segvol")
os.makedirs(OUT, exist_ok=True)
rng = np.random.default_rng(64)
torch.manual_seed(64)
cases = []


def add(name, op, params, arrays):
    entries = []
    with open(os.path.join(OUT, name + ".bin"), "wb") as f:
        for aname, a in arrays:
            a = np.ascontiguousarray(a, dtype="<f4")
            f.write(a.tobytes())
            entries.append({"name": aname, "shape": list(a.shape)})
    cases.append({"name": name, "op": op, "params": params, "file": name + ".bin", "arrays": entries})


# ---- volume preparation ------------------------------------------------------------------------

def canonical_axes(dirs):
    """dirs: the row, column and slice-normal directions. Targets +Z, -Y, -X in that order."""
    targets = [(0, 0, 1), (0, -1, 0), (-1, 0, 0)]
    axes, flips, taken = [], [], set()
    for t in targets:
        best, best_dot = None, -1.0
        for a in range(3):
            if a in taken:
                continue
            d = sum(dirs[a][i] * t[i] for i in range(3))
            if best is None or abs(d) > best_dot:
                best, best_dot, sign = a, abs(d), d
        taken.add(best)
        axes.append(best)
        flips.append(bool(sign < 0))
    return axes, flips


def percentile(fg, q):
    s = np.sort(fg)
    pos = q * (len(s) - 1)
    k = math.floor(pos)
    if math.ceil(pos) == k:
        return s[k]
    hi = s[k + 1] if k + 1 < len(s) else s[k]
    t = np.float32(pos - k)
    return np.float32((np.float32(1) - t) * s[k] + t * hi)


def prepare(vol, dirs):
    """vol: int16 array indexed [slice, row, column]."""
    x = vol.astype(np.float32).ravel()
    gmean = x.astype(np.float64).sum() / max(len(x), 1)
    fg = x[x.astype(np.float64) > gmean]
    if len(fg) == 0:
        fg = x.copy()
    mean = fg.astype(np.float64).sum() / len(fg)
    std = math.sqrt(((fg.astype(np.float64) - mean) ** 2).sum() / len(fg))
    low, high = percentile(fg, 0.0005), percentile(fg, 0.9995)
    mean, std = np.float32(mean), np.float32(std)
    axes, flips = canonical_axes(dirs)
    c = vol.astype(np.float32).transpose([2 - a for a in axes])
    for k in range(3):
        if flips[k]:
            c = np.flip(c, axis=k)
    s = np.float32(1) / max(std, np.float32(1e-8))
    c = ((np.minimum(high, np.maximum(low, c)) - mean) * s).astype(np.float32)
    m, M = c.min(), c.max()
    r = max(np.float32(M - m), np.float32(1e-8))
    c = ((c - m) / r).astype(np.float32)
    nz = np.argwhere(c > 0)
    if len(nz) == 0:
        start, size = [0, 0, 0], list(c.shape)
    else:
        start = nz.min(axis=0).tolist()
        size = (nz.max(axis=0) + 1 - nz.min(axis=0)).tolist()
    data = c[start[0]:start[0] + size[0], start[1]:start[1] + size[1], start[2]:start[2] + size[2]]
    params = {"dims": [vol.shape[2], vol.shape[1], vol.shape[0]], "row_dir": dirs[0], "col_dir": dirs[1],
              "normal": dirs[2], "axes": axes, "flips": flips, "canonical_dims": list(c.shape),
              "crop_start": start, "crop_size": size,
              "stats": [float(low), float(high), float(mean), float(std)]}
    return params, data


def body_volume(slices, rows, cols):
    """Air with noise around an ellipse of tissue, a bright rod and a few extreme voxels."""
    z, y, x = np.meshgrid(np.arange(slices), np.arange(rows), np.arange(cols), indexing="ij")
    v = rng.normal(-1000, 8, size=(slices, rows, cols))
    inside = ((y - rows * 0.5) / (rows * 0.3)) ** 2 + ((x - cols * 0.45) / (cols * 0.35)) ** 2 < 1
    inside &= (z >= 1) & (z < slices - 1)
    v[inside] = rng.normal(40, 30, size=inside.sum())
    rod = inside & ((y - rows * 0.5) ** 2 + (x - cols * 0.3) ** 2 < 4)
    v[rod] = 900 + rng.normal(0, 50, size=rod.sum())
    v[inside.nonzero()[0][0], inside.nonzero()[1][0], inside.nonzero()[2][0]] = 3000
    v[inside.nonzero()[0][-1], inside.nonzero()[1][-1], inside.nonzero()[2][-1]] = -900
    return np.clip(np.round(v), -32768, 32767).astype(np.int16)


axial = ([1, 0, 0], [0, 1, 0], [0, 0, 1])
sagittal = ([0, 1, 0], [0, 0, -1], [1, 0, 0])
oblique = ([0.8, 0.6, 0], [-0.6, 0.8, 0], [0, 0, -1])
for name, dirs, shape in [("prepare_axial", axial, (9, 21, 25)), ("prepare_sagittal", sagittal, (23, 19, 11)),
                          ("prepare_oblique", oblique, (7, 16, 12))]:
    vol = body_volume(*shape)
    params, data = prepare(vol, dirs)
    add(name, "prepare", params, [("volume", vol), ("data", data)])

# The phantom's CT series as the loader stacks it (slices ascending along the normal, stored values
# through the rescale): its preparation is also the input of the whole-run references on the
# phantom that scripts/make_segvol_fixtures.py writes.
def phantom_volume(folder):
    import pydicom
    slices = []
    for name in sorted(os.listdir(folder)):
        d = pydicom.dcmread(os.path.join(folder, name))
        if d.Modality == "CT":
            slices.append(d)
    o = [float(v) for v in slices[0].ImageOrientationPatient]
    row, col = np.array(o[:3]), np.array(o[3:])
    normal = np.cross(row, col)
    slices.sort(key=lambda d: float(np.dot(normal, [float(v) for v in d.ImagePositionPatient])))
    vol = np.stack([d.pixel_array * float(d.RescaleSlope) + float(d.RescaleIntercept) for d in slices])
    return np.round(vol).astype(np.int16), (row.tolist(), col.tolist(), normal.tolist())


if "--phantom" in sys.argv:
    vol, dirs = phantom_volume(sys.argv[sys.argv.index("--phantom") + 1])
    params, data = prepare(vol, dirs)
    add("prepare_phantom", "prepare_phantom", params, [("data", data)])
else:
    with open(os.path.join(OUT, "references.json")) as f:
        cases += [c for c in json.load(f)["cases"] if c["op"] == "prepare_phantom"]

# ---- resizing ----------------------------------------------------------------------------------

for src, dst in [((3, 5, 7), (6, 4, 9)), ((4, 4, 4), (2, 8, 3)), ((2, 6, 16), (5, 9, 64)),
                 ((5, 3, 3), (32, 3, 3)), ((7, 11, 13), (7, 11, 13)), ((3, 2, 64), (2, 4, 256))]:
    a = torch.rand(*src, dtype=torch.float32) * 4 - 2
    tri = F.interpolate(a[None, None], size=dst, mode="trilinear", align_corners=False)[0, 0]
    near = F.interpolate(a[None, None], size=dst, mode="nearest-exact")[0, 0]
    add("resize_{}_{}".format("x".join(map(str, src)), "x".join(map(str, dst))), "resize",
        {"from": list(src), "to": list(dst)}, [("input", a.numpy()), ("trilinear", tri.numpy()),
                                               ("nearest", near.numpy())])

# ---- tokeniser ---------------------------------------------------------------------------------
# A small tokeniser in CLIP's file formats: merges learned on the prompt sentences of structure
# names (merges.txt, committed), and the vocabulary that the test builds from them in CLIP's
# layout: the byte symbols, the same with "</w>", the joined merges, filler entries, then
# "<|startoftext|>" 49406 and "<|endoftext|>" 49407. tokenizer.json holds the ids that this
# transcription of the tokeniser gives for a table of texts.
import regex  # noqa: E402

NAMES = ["liver", "spleen", "left kidney", "right kidney", "gallbladder", "esophagus", "stomach", "aorta",
         "inferior vena cava", "pancreas", "right adrenal gland", "left adrenal gland", "duodenum", "bladder",
         "prostate", "left femur head", "right femur head", "heart", "left lung", "right lung", "spinal cord",
         "brainstem", "left parotid", "right parotid", "mandible", "optic chiasm", "rectum", "colon",
         "small bowel", "trachea"]


def bytes_to_unicode():
    bs = list(range(0x21, 0x7F)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return dict(zip(bs, map(chr, cs))), [chr(c) for c in cs]


BYTE_ENC, BYTE_ORDER = bytes_to_unicode()
PAT = regex.compile(r"""'s|'t|'re|'ve|'m|'ll|'d|\p{Alphabetic}+|[\p{Nd}\p{Nl}\p{No}]|"""
                    r"""[^\p{White_Space}\p{Alphabetic}\p{Nd}\p{Nl}\p{No}]+""")


def clean(text):
    return regex.sub(r"\p{White_Space}+", " ", text.lower()).strip(" ")


def words_of(text):
    return PAT.findall(clean(text))


def learn_merges(count):
    vocab = collections.Counter()
    for name in NAMES:
        for w in words_of("A computerized tomography of a {}.".format(name)):
            syms = [BYTE_ENC[b] for b in w.encode("utf-8")]
            syms[-1] += "</w>"
            vocab[tuple(syms)] += 1
    merges = []
    while len(merges) < count:
        pairs = collections.Counter()
        for syms, n in vocab.items():
            for a, b in zip(syms, syms[1:]):
                pairs[(a, b)] += n
        if not pairs:
            break
        best = max(pairs.items(), key=lambda kv: (kv[1], kv[0]))[0]
        merges.append(best)
        new = collections.Counter()
        for syms, n in vocab.items():
            out, i = [], 0
            while i < len(syms):
                if i + 1 < len(syms) and (syms[i], syms[i + 1]) == best:
                    out.append(syms[i] + syms[i + 1])
                    i += 2
                else:
                    out.append(syms[i])
                    i += 1
            new[tuple(out)] += n
        vocab = new
    return merges


def build_vocab(merges):
    entries = []
    for c in BYTE_ORDER:
        entries.append(c)
    for c in BYTE_ORDER:
        entries.append(c + "</w>")
    for a, b in merges:
        entries.append(a + b)
    vocab, seen = {}, set()
    for e in entries:
        if e not in seen:
            seen.add(e)
            vocab[e] = len(vocab)
    i = 0
    while len(vocab) < 49406:
        vocab["<|filler{}|>".format(i)] = len(vocab)
        i += 1
    vocab["<|startoftext|>"] = 49406
    vocab["<|endoftext|>"] = 49407
    return vocab


def encode(text, vocab, ranks):
    ids = [49406]
    for w in words_of(text):
        syms = [BYTE_ENC[b] for b in w.encode("utf-8")]
        syms[-1] += "</w>"
        while len(syms) > 1:
            cands = [(ranks[(a, b)], i) for i, (a, b) in enumerate(zip(syms, syms[1:])) if (a, b) in ranks]
            if not cands:
                break
            _, at = min(cands)
            pair = (syms[at], syms[at + 1])
            out, i = [], 0
            while i < len(syms):
                if i + 1 < len(syms) and (syms[i], syms[i + 1]) == pair:
                    out.append(pair[0] + pair[1])
                    i += 2
                else:
                    out.append(syms[i])
                    i += 1
            syms = out
        ids.extend(vocab[s] for s in syms if s in vocab)
    return ids[:76] + [49407]


MERGES = learn_merges(176)
with open(os.path.join(OUT, "merges.txt"), "w", encoding="utf-8") as f:
    f.write("#version: 0.2\n")
    for a, b in MERGES:
        f.write("{} {}\n".format(a, b))
VOCAB = build_vocab(MERGES)
RANKS = {m: i for i, m in enumerate(MERGES)}
TEXTS = [b"", b" \t\n ", b"A computerized tomography of a Left  PAROTID\tGland.",
         b"a computerized tomography of a left parotid gland.", b"123", b"heart's", b"o'neil", b"it'll",
         b"left-lung", b"(heart).", b"x", b"'", "\u00c7a \u2162 \u00bd \u0663 na\u00efve caf\u00e9".encode(),
         "\u0130STANBUL \u00df\u1e9e".encode(), "\u00a0liver\u2003spleen\u3000".encode(),
         b"bad \xff\xfe bytes \xc3", b"smiles \xf0\x9f\x98\x80!!", b"liver " * 100,
         b"spinal cord 3 4 5 " * 30]
cases_tok = []
for t in TEXTS:
    ids = encode(t.decode("utf-8", errors="replace"), VOCAB, RANKS)
    cases_tok.append({"text_hex": t.hex(), "ids": ids})
with open(os.path.join(OUT, "tokenizer.json"), "w") as f:
    json.dump({"merges": len(MERGES), "cases": cases_tok}, f, indent=1)
    f.write("\n")

# ---- text encoder ------------------------------------------------------------------------------
# The weights follow from each tensor's name by a hash that the test computes the same way, so
# no weight file is committed: value = base + scale·u, u = (h >> 11)·2⁻²¹ − 0.5 with h a 32-bit
# mix of the element index and the name's FNV-1a hash; every step is exact in float32.
MODEL = "text_encoder.clip_text_model.text_model"


def fnv1a(name):
    h = 0x811C9DC5
    for b in name.encode():
        h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
    return h


def hashed(name, shape):
    n = int(np.prod(shape))
    x = (np.arange(n, dtype=np.uint64) * np.uint64(2654435761) + np.uint64(fnv1a(name))) & np.uint64(0xFFFFFFFF)
    x = x.astype(np.uint32)
    x ^= x >> np.uint32(16)
    x = (x.astype(np.uint64) * np.uint64(0x7FEB352D) & np.uint64(0xFFFFFFFF)).astype(np.uint32)
    x ^= x >> np.uint32(15)
    x = (x.astype(np.uint64) * np.uint64(0x846CA68B) & np.uint64(0xFFFFFFFF)).astype(np.uint32)
    x ^= x >> np.uint32(16)
    u = (x >> np.uint32(11)).astype(np.float32) * np.float32(2.0 ** -21) - np.float32(0.5)
    if name.endswith(".weight") and "norm" in name:
        v = np.float32(1) + u * np.float32(0.25)
    elif name.endswith(".bias"):
        v = u * np.float32(0.125)
    elif "embedding" in name:
        v = u
    else:
        v = u * np.float32(0.0625)
    return torch.from_numpy(v.astype(np.float32).reshape(shape))


def clip_weights():
    w = {}
    for i in range(12):
        pre = "{}.encoder.layers.{}".format(MODEL, i)
        for ln in ("layer_norm1", "layer_norm2"):
            w[pre + "." + ln] = (hashed(pre + "." + ln + ".weight", (512,)), hashed(pre + "." + ln + ".bias", (512,)))
        for proj in ("q_proj", "k_proj", "v_proj", "out_proj"):
            k = pre + ".self_attn." + proj
            w[k] = (hashed(k + ".weight", (512, 512)), hashed(k + ".bias", (512,)))
        w[pre + ".mlp.fc1"] = (hashed(pre + ".mlp.fc1.weight", (2048, 512)), hashed(pre + ".mlp.fc1.bias", (2048,)))
        w[pre + ".mlp.fc2"] = (hashed(pre + ".mlp.fc2.weight", (512, 2048)), hashed(pre + ".mlp.fc2.bias", (512,)))
    w["tok"] = hashed(MODEL + ".embeddings.token_embedding.weight", (49408, 512))
    w["pos"] = hashed(MODEL + ".embeddings.position_embedding.weight", (77, 512))
    w["final"] = (hashed(MODEL + ".final_layer_norm.weight", (512,)), hashed(MODEL + ".final_layer_norm.bias", (512,)))
    w["align"] = (hashed("text_encoder.dim_align.weight", (768, 512)), hashed("text_encoder.dim_align.bias", (768,)))
    return {k: tuple(t.double() for t in v) if isinstance(v, tuple) else v.double() for k, v in w.items()}


def clip_forward(w, ids):
    n = len(ids)
    x = w["tok"][torch.tensor(ids)] + w["pos"][:n]
    mask = torch.full((n, n), float("-inf"), dtype=torch.float64).triu(1)
    for i in range(12):
        pre = "{}.encoder.layers.{}".format(MODEL, i)
        h = F.layer_norm(x, (512,), *w[pre + ".layer_norm1"], eps=1e-5)
        q, k, v = (F.linear(h, *w[pre + ".self_attn." + p]) for p in ("q_proj", "k_proj", "v_proj"))
        q, k, v = (t.view(n, 8, 64).transpose(0, 1) for t in (q, k, v))
        a = torch.softmax(q @ k.transpose(1, 2) / 8.0 + mask, dim=-1) @ v
        x = x + F.linear(a.transpose(0, 1).reshape(n, 512), *w[pre + ".self_attn.out_proj"])
        h = F.layer_norm(x, (512,), *w[pre + ".layer_norm2"], eps=1e-5)
        f = F.linear(h, *w[pre + ".mlp.fc1"])
        f = f * torch.sigmoid(1.702 * f)
        x = x + F.linear(f, *w[pre + ".mlp.fc2"])
    x = F.layer_norm(x, (512,), *w["final"], eps=1e-5)
    top = max(ids)
    at = max(i for i, t in enumerate(ids) if t == top)
    return F.linear(x[at], *w["align"]).float().numpy()


CLIP_W = clip_weights()
for i, (name, ids) in enumerate([
        ("liver", encode("A computerized tomography of a liver.", VOCAB, RANKS)),
        ("Left Parotid ", encode("A computerized tomography of a Left Parotid .", VOCAB, RANKS)),
        ("long", encode("A computerized tomography of a {}.".format("left femur head " * 30), VOCAB, RANKS)),
        (None, [320]),
        (None, [5, 900, 7, 900, 3])]):
    add("clip_{}".format(i), "clip", {"ids": ids, "name": name}, [("embedding", clip_forward(CLIP_W, ids))])

with open(os.path.join(OUT, "references.json"), "w") as f:
    json.dump({"cases": cases}, f, indent=1)
    f.write("\n")
