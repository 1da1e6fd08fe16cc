#!/usr/bin/python3
"""The torch side of bench_tensor_kit: the same workloads, median wall times in ms as JSON.

usage: torch_peer.py THREADS REPEATS   (run with OMP_NUM_THREADS and OPENBLAS_NUM_THREADS set)
"""
import json
import math
import sys
import time

import torch

threads, repeats = int(sys.argv[1]), int(sys.argv[2])
torch.set_num_threads(threads)
torch.manual_seed(1)


def median_ms(f, reps):
    f()
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        f()
        times.append((time.perf_counter() - t0) * 1000)
    times.sort()
    return times[len(times) // 2]


def attention(q, k, v, heads):
    n, width = q.shape
    dh = width // heads
    qh = q.view(n, heads, dh).transpose(0, 1)
    kh = k.view(-1, heads, dh).transpose(0, 1)
    vh = v.view(-1, heads, dh).transpose(0, 1)
    w = torch.softmax(qh @ kh.transpose(1, 2) / math.sqrt(dh), dim=-1)
    return (w @ vh).transpose(0, 1).reshape(n, width)


out = {"torch": torch.__version__, "threads": torch.get_num_threads()}
with torch.no_grad():
    x = torch.rand(1, 64, 56, 56, 56) - 0.5
    w = torch.rand(64, 32, 2, 2, 2) - 0.5
    b = torch.rand(32)
    out["conv_transpose3d"] = median_ms(lambda: torch.nn.functional.conv_transpose3d(x, w, b, stride=2), repeats)
    x = torch.rand(2048, 768) - 0.5
    w = torch.rand(2304, 768) - 0.5
    b = torch.rand(2304)
    out["linear"] = median_ms(lambda: torch.nn.functional.linear(x, w, b), repeats)
    if threads > 1:
        q, k, v = (torch.rand(4096, 768) - 0.5 for _ in range(3))
        out["attention"] = median_ms(lambda: attention(q, k, v, 12), max(1, repeats // 3))
    x = torch.rand(4096, 768) - 0.5
    lw, lb = torch.rand(768), torch.rand(768)
    reps = repeats * 5
    out["layer_norm"] = median_ms(lambda: torch.nn.functional.layer_norm(x, (768,), lw, lb, 1e-5), reps)
    out["gelu"] = median_ms(lambda: torch.nn.functional.gelu(x), reps)
    out["softmax"] = median_ms(lambda: torch.softmax(x, dim=-1), reps)
print(json.dumps(out))
