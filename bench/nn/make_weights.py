#!/usr/bin/python3
"""Real-size organ-model weights for bench_weights: a 6-stage U-Net of the 1.5 mm architecture
(31 M parameters) saved by torch with its optimizer state, and the time torch takes to load it."""
import json
import os
import sys
import time

import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from make_nn_fixtures import PlainConvUNet  # noqa: E402

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
path = os.path.join(out, "checkpoint_final.pth")
if not os.path.exists(path):
    torch.manual_seed(1)
    net = PlainConvUNet(features=(32, 64, 128, 256, 320, 320), classes=25)
    opt = torch.optim.SGD(net.parameters(), lr=0.01, momentum=0.99, nesterov=True)
    for p in net.parameters():
        p.grad = torch.randn_like(p)
    opt.step()
    torch.save({"network_weights": net.state_dict(), "optimizer_state": opt.state_dict(),
                "current_epoch": 1000, "trainer_name": "nnUNetTrainer"}, path + ".tmp")
    os.replace(path + ".tmp", path)
params = None
best = float("inf")
for _ in range(3):
    t0 = time.perf_counter()
    ck = torch.load(path, map_location="cpu")
    best = min(best, time.perf_counter() - t0)
    params = sum(v.numel() for k, v in ck["network_weights"].items()
                 if not k.startswith("decoder.encoder.") and ".all_modules." not in k)
    del ck
print(json.dumps({"checkpoint": path, "bytes": os.path.getsize(path), "parameters": params,
                  "torch_load_ms": best * 1000}))
