#!/usr/bin/python3
"""The torch side of bench_segvol_pass: the SegVol network at its published sizes with random
weights (the fixture script's hand-written network, in float32), saved as a weight cache, torch's
mask logits and IoU scores for the fixture's volume and prompt, and torch's time for one pass (no
grad; the minimum of the runs) at the given thread count, with the image encoder's share.
With ZOOM as a fourth argument it times instead the zoom-in of bench_segvol_zoom: a box over a
synthetic 256 x 256 x 256 prepared volume, search pass skipped, overlap 0.5, so 15 windows, each a
network pass whose first mask is enlarged trilinearly and averaged (the fixture script's run).
Usage: segvol_torch.py OUT THREADS RUNS [ZOOM]"""
import json
import os
import statistics
import sys
import time

import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import make_segvol_fixtures as f  # noqa: E402

out, threads, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
os.makedirs(out, exist_ok=True)
torch.set_num_threads(threads)
f.W, f.VIT_DEPTH, f.VIT_HEADS, f.VIT_MLP = 768, 12, 12, 3072
f.DEC_HEADS, f.DEC_MLP, f.IOU_HIDDEN, f.UP1, f.UP2 = 8, 2048, 256, 192, 96
f.D = torch.float32
torch.manual_seed(63)
s = f.make_weights()
if not os.path.exists(os.path.join(out, "segvol.safetensors")):
    f.write_safetensors(os.path.join(out, "segvol.safetensors"), s, "F32")
vol = f.volume().float()
text = f.rnd(f.W, scale=1.0)


def one_pass():
    t0 = time.perf_counter()
    emb = f.vit(s, vol)
    t1 = time.perf_counter()
    sparse = f.prompts(s, f.POINTS, f.LABELS, f.BOX, text)
    masks, iou = f.decoder(s, emb, f.dense_pe(s), sparse, text)
    return masks, iou, time.perf_counter() - t0, t1 - t0


if len(sys.argv) > 4:
    with torch.no_grad():
        data = f.prepared_volume((256, 256, 256)).float()
        pe = f.dense_pe(s)
        t0 = time.perf_counter()
        avg, windows = f.segment(s, pe, data, [], [], [(0.0, 0.0, 0.0, 255.0, 255.0, 255.0)], True)
        seconds = time.perf_counter() - t0
    import resource
    print(json.dumps({"torch_s": seconds, "windows": windows, "voxels": int((avg > 0).sum()),
                      "peak_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024, "threads": threads,
                      "torch": torch.__version__}))
    sys.exit(0)

with torch.no_grad():
    totals, vits = [], []
    for _ in range(runs):
        masks, iou, total, vit_s = one_pass()
        totals.append(total)
        vits.append(vit_s)
    # Medians, as ours are.
    best, best_vit = statistics.median(totals), statistics.median(vits)
with open(os.path.join(out, "masks.bin"), "wb") as fh:
    fh.write(masks.numpy().astype("<f4").tobytes())
with open(os.path.join(out, "text.bin"), "wb") as fh:
    fh.write(text.numpy().astype("<f4").tobytes())
print(json.dumps({"torch_s": best, "torch_vit_s": best_vit, "iou": iou.tolist(), "threads": threads,
                  "torch": torch.__version__}))
