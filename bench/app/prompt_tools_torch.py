#!/usr/bin/python3
"""The torch side of bench_prompt_tools: the SegVol stand-in network of tests/data/segvol (the
fixture script's hand-written network) segmenting the phantom's prepared volume from a box over the
whole crop, with the search pass and without it, timed at the given thread count (the minimum of
the runs). Prints one JSON line: {"box_search_ms", "box_skip_ms"}.
Usage: prompt_tools_torch.py THREADS RUNS"""
import json
import os
import struct
import sys
import time

import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import make_segvol_fixtures as f  # noqa: E402

threads, runs = int(sys.argv[1]), int(sys.argv[2])
torch.set_num_threads(threads)
f.ATTN_ROWS = 128
f.D = torch.float32  # timed in single precision, as the engine runs
s = f.read_safetensors(os.path.join(f.OUT, "net.safetensors"))
pe = f.dense_pe(s)
with open(os.path.join(f.OUT, "references.json")) as fh:
    case = next(c for c in json.load(fh)["cases"] if c["op"] == "prepare_phantom")
d = case["params"]["crop_size"]
raw = open(os.path.join(f.OUT, case["file"]), "rb").read()
data = torch.tensor(struct.unpack(f"<{d[0] * d[1] * d[2]}f", raw), dtype=f.D).reshape(d)
box = [(0.0, 0.0, 0.0, d[0] - 1.0, d[1] - 1.0, d[2] - 1.0)]
out = {}
for name, skip in (("box_search_ms", False), ("box_skip_ms", True)):
    best = None
    for _ in range(runs):
        t0 = time.perf_counter()
        with torch.no_grad():
            f.segment(s, pe, data, [], [], box, skip)
        ms = (time.perf_counter() - t0) * 1000.0
        best = ms if best is None else min(best, ms)
    out[name] = best
print(json.dumps(out))
