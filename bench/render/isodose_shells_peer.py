#!/usr/bin/python3
"""The peer of bench_isodose_shells: skimage.measure.marching_cubes on the same dose grid and levels.

usage: isodose_shells_peer.py RAW NX NY NZ SX SY SZ RUNS LEVEL...
Prints `peer_ms MEDIAN` and, per level, `peer_triangles_L COUNT`."""
import sys
import time

import numpy as np
from skimage import measure


def main():
    raw, nx, ny, nz = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    spacing = (float(sys.argv[7]), float(sys.argv[6]), float(sys.argv[5]))
    runs = int(sys.argv[8])
    levels = [float(v) for v in sys.argv[9:]]
    dose = np.fromfile(raw, dtype='<f4').reshape((nz, ny, nx))
    times = []
    counts = []
    for _ in range(runs):
        t0 = time.perf_counter()
        counts = [len(measure.marching_cubes(dose, level=lv, spacing=spacing)[1]) for lv in levels]
        times.append((time.perf_counter() - t0) * 1000.0)
    times.sort()
    print('peer_ms %.3f' % times[len(times) // 2])
    for lv, c in zip(levels, counts):
        print('peer_triangles_%g %d' % (lv, c))


if __name__ == '__main__':
    main()
