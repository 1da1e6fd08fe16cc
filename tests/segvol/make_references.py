#!/usr/bin/python3
"""Writes the reference values of the SegVol preparation tests, computed with numpy and torch.

Run with Debian's python3-numpy and python3-torch:  /usr/bin/python3 tests/segvol/make_references.py
It rewrites tests/data/segvol/: one raw little-endian file per case holding its float32 arrays
one after the other, and references.json naming each case's operation, parameters and arrays
(name, shape) in file order. The tests read only these files; they never need numpy or torch.
"""
import json
import math
import os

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

# ---- resizing ----------------------------------------------------------------------------------

for src, dst in [((3, 5, 7), (6, 4, 9)), ((4, 4, 4), (2, 8, 3)), ((2, 6, 16), (5, 9, 64)),
                 ((5, 3, 3), (32, 3, 3)), ((7, 11, 13), (7, 11, 13)), ((3, 2, 64), (2, 4, 256))]:
    a = torch.rand(*src, dtype=torch.float32) * 4 - 2
    tri = F.interpolate(a[None, None], size=dst, mode="trilinear", align_corners=False)[0, 0]
    near = F.interpolate(a[None, None], size=dst, mode="nearest-exact")[0, 0]
    add("resize_{}_{}".format("x".join(map(str, src)), "x".join(map(str, dst))), "resize",
        {"from": list(src), "to": list(dst)}, [("input", a.numpy()), ("trilinear", tri.numpy()),
                                               ("nearest", near.numpy())])

with open(os.path.join(OUT, "references.json"), "w") as f:
    json.dump({"cases": cases}, f, indent=1)
    f.write("\n")
