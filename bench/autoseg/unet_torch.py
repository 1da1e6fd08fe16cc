#!/usr/bin/python3
"""The torch side of bench_unet: a PlainConvUNet of the organ models' architecture with random
weights, saved as a checkpoint with its plans, one random tile, and torch's time for that tile
(no grad) at each of the given thread counts (comma-separated): every run's time and their median.
Usage: unet_torch.py OUT big|big5|small THREADS[,THREADS…] RUNS"""
import json
import os
import sys
import time

import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from make_nn_fixtures import autoseg_checkpoint, autoseg_plans, autoseg_random_net  # noqa: E402

out, which, runs = sys.argv[1], sys.argv[2], int(sys.argv[4])
thread_counts = [int(t) for t in sys.argv[3].split(",")]
os.makedirs(out, exist_ok=True)
if which == "big":  # 6 stages, 32…320 features, 25 classes, 128³ tiles (the published full-resolution shape)
    k3 = [3, 3, 3]
    plans = autoseg_plans(32, 320, [k3] * 6, [[1, 1, 1]] + [[2, 2, 2]] * 5, [2] * 6, [2] * 5, [128, 128, 128])
    classes = 25
elif which == "big5":  # 5 stages, 32…320 features, 25 classes, 112³ tiles (the 3 mm model's shape)
    k3 = [3, 3, 3]
    plans = autoseg_plans(32, 320, [k3] * 5, [[1, 1, 1]] + [[2, 2, 2]] * 4, [2] * 5, [2] * 4, [112, 112, 112])
    classes = 25
else:  # 4 stages, 8…64 features, 64³ tiles
    k3 = [3, 3, 3]
    plans = autoseg_plans(8, 64, [k3] * 4, [[1, 1, 1]] + [[2, 2, 2]] * 3, [2] * 4, [2] * 3, [64, 64, 64])
    classes = 3
net = autoseg_random_net(plans, classes, 5)
with open(os.path.join(out, "plans.json"), "w") as f:
    json.dump(plans, f, indent=1)
torch.save(autoseg_checkpoint(net, plans), os.path.join(out, "checkpoint_final.pth"))
torch.manual_seed(6)
tile = torch.randn(1, 1, *plans["configurations"]["3d_fullres"]["patch_size"])
with open(os.path.join(out, "tile.bin"), "wb") as f:
    f.write(tile.numpy().astype("<f4").tobytes())
medians, all_runs = {}, {}
with torch.no_grad():
    for threads in thread_counts:
        torch.set_num_threads(threads)
        net(tile)  # warm-up
        times = []
        for _ in range(runs):
            t0 = time.perf_counter()
            logits = net(tile)
            times.append(time.perf_counter() - t0)
        all_runs[str(threads)] = times
        medians[str(threads)] = sorted(times)[len(times) // 2]
with open(os.path.join(out, "logits.bin"), "wb") as f:
    f.write(logits.numpy().astype("<f4").tobytes())
print(json.dumps({"torch_s": medians, "torch_runs": all_runs, "torch": torch.__version__}))
