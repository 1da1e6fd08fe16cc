#!/usr/bin/python3
"""The torch side of bench_autoseg_run: makes the random organ network (the 3 mm model's shape:
5 stages, features 32..320, 25 classes) with its plans and checkpoint for our side, then labels
the synthetic CT the same way our organ pass does and times that: trilinear resampling onto the
3 mm model grid (aligned at the first and last voxel centres, truncated toward zero), clipping
and normalisation from the plans, tiles at the same offsets, Gaussian tile weights (sigma p / 8,
peak 1 at p // 2), the argmax of the weighted logit sums, and a nearest-neighbour lookup back
onto the CT grid. Usage: autoseg_run_torch.py WORK THREADS (WORK holds ct.json and ct.raw)."""
import json
import math
import os
import resource
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from make_nn_fixtures import autoseg_checkpoint, autoseg_plans, autoseg_random_net  # noqa: E402

work, threads = sys.argv[1], int(sys.argv[2])
torch.set_num_threads(threads)
with open(os.path.join(work, "ct.json")) as f:
    job = json.load(f)
patch = job["patch"]
k3 = [3, 3, 3]
plans = autoseg_plans(32, 320, [k3] * 5, [[1, 1, 1]] + [[2, 2, 2]] * 4, [2] * 5, [2] * 4, patch)
classes = 25
net = autoseg_random_net(plans, classes, 5)
with open(os.path.join(work, "plans.json"), "w") as f:
    json.dump(plans, f, indent=1)
torch.save(autoseg_checkpoint(net, plans), os.path.join(work, "checkpoint_final.pth"))
props = plans["foreground_intensity_properties_per_channel"]["0"]

nx, ny, nz = job["dims"]
ct = np.fromfile(os.path.join(work, "ct.raw"), dtype="<i2").reshape(nz, ny, nx)
axes, flip, model_dims, src_dims = job["axes"], job["flip"], job["model_dims"], job["src_dims"]
step = job["step"]


def tile_positions(d, p):
    if d <= p:
        return [0]
    span = d - p
    n = min(math.ceil(span / (p * step)), 2 * span)
    if n == 0:
        return [0]
    a = span / n
    return [int(math.floor(i * a + 0.5)) for i in range(n + 1)]


def gaussian(p):
    i = torch.arange(p, dtype=torch.float64)
    return torch.exp(-0.5 * ((i - p // 2) / (p * 0.125)) ** 2).float()


def run():
    t0 = time.perf_counter()
    # Volume axis a is numpy axis 2 - a; model axis k runs along volume axis axes[k].
    v = torch.from_numpy(ct).permute(*[2 - a for a in axes])
    flips = [k for k in range(3) if flip[k]]
    if flips:
        v = torch.flip(v, flips)
    grid = F.interpolate(v.float()[None, None], size=tuple(model_dims), mode="trilinear", align_corners=True)
    grid = torch.trunc(grid[0, 0]) + 0.0
    t1 = time.perf_counter()

    grid = (grid.clamp(props["percentile_00_5"], props["percentile_99_5"]) - props["mean"]) / props["std"]
    pads = [(max(d, p) - d) // 2 for d, p in zip(model_dims, patch)]
    padded = [max(d, p) for d, p in zip(model_dims, patch)]
    grid = F.pad(grid, [x for k in (2, 1, 0) for x in (pads[k], padded[k] - model_dims[k] - pads[k])])
    g = [gaussian(p) for p in patch]
    weight = g[0][:, None, None] * g[1][None, :, None] * g[2][None, None, :]
    sums = torch.zeros(classes, *padded)
    pos = [tile_positions(padded[k], patch[k]) for k in range(3)]
    P0, P1, P2 = patch
    tiles = 0
    with torch.no_grad():
        for a in pos[0]:
            for b in pos[1]:
                for c in pos[2]:
                    tile = grid[a:a + P0, b:b + P1, c:c + P2][None, None].contiguous()
                    sums[:, a:a + P0, b:b + P1, c:c + P2] += net(tile)[0] * weight
                    tiles += 1
    d0, d1, d2 = model_dims
    labels = sums[:, pads[0]:pads[0] + d0, pads[1]:pads[1] + d1, pads[2]:pads[2] + d2].argmax(0).to(torch.uint8)
    del sums
    t2 = time.perf_counter()

    idx = []
    for k in range(3):
        n, m = src_dims[k], model_dims[k]
        b = 0.0 if n < 2 else (m - 1) / (n - 1)
        s = torch.arange(n, dtype=torch.float64)
        if flip[k]:
            s = (n - 1) - s
        idx.append(torch.floor(s * b + 0.5).long())
    back = labels[idx[0][:, None, None], idx[1][None, :, None], idx[2][None, None, :]]
    inv = [axes.index(a) for a in (2, 1, 0)]  # numpy axis j is volume axis 2 - j
    back = back.permute(*inv).contiguous()
    t3 = time.perf_counter()
    return back, tiles, t1 - t0, t2 - t1, t3 - t2, t3 - t0


back, tiles, resample_s, predict_s, back_s, total_s = run()
back.numpy().tofile(os.path.join(work, "labels.raw"))
peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
print(json.dumps({"torch_s": total_s, "resample_s": resample_s, "predict_s": predict_s, "back_s": back_s,
                  "tiles": tiles, "peak_mb": peak_mb, "threads": threads, "torch": torch.__version__}))
