#!/usr/bin/python3
"""The numpy peer of bench_segvol_prepare: the same preparation of a raw int16 volume.

Usage: segvol_prepare_numpy.py RAW COLS ROWS SLICES  -> prints {"numpy_s": seconds, "dims": [...]}
"""
import json
import sys
import time

import numpy as np

raw, cols, rows, slices = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
vol = np.fromfile(raw, dtype="<i2").reshape(slices, rows, cols)
t0 = time.perf_counter()
x = vol.astype(np.float32)
fg = x[x > x.mean()]
mean, std = fg.mean(), fg.std()
low, high = np.percentile(fg, 0.05), np.percentile(fg, 99.95)
c = np.clip(x, low, high)
c = (c - mean) / max(std, 1e-8)
c = np.ascontiguousarray(np.flip(np.flip(c, 1), 2))  # head first: rows and columns reversed
c = (c - c.min()) / max(c.max() - c.min(), 1e-8)
nz = np.argwhere(c > 0)
lo, hi = nz.min(axis=0), nz.max(axis=0) + 1
data = np.ascontiguousarray(c[lo[0]:hi[0], lo[1]:hi[1], lo[2]:hi[2]])
seconds = time.perf_counter() - t0
print(json.dumps({"numpy_s": seconds, "dims": list(data.shape)}))
