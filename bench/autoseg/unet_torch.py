#!/usr/bin/python3
"""The torch side of bench_unet: a PlainConvUNet of the organ models' architecture with random
weights, saved as a checkpoint with its plans, one random tile and torch's logits for it (one
thread). Then it serves the benchmark timed passes of the tile (bench/support/torch_serve.py).
Usage: unet_torch.py OUT big|big5|small"""
import json
import os
import sys

import torch

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "scripts"))
sys.path.insert(0, os.path.join(here, "..", "support"))
from make_nn_fixtures import autoseg_checkpoint, autoseg_plans, autoseg_random_net  # noqa: E402
from torch_serve import serve  # noqa: E402

out, which = sys.argv[1], sys.argv[2]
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
with torch.no_grad():
    torch.set_num_threads(1)
    logits = net(tile)
with open(os.path.join(out, "logits.bin"), "wb") as f:
    f.write(logits.numpy().astype("<f4").tobytes())
serve(lambda: net(tile))
