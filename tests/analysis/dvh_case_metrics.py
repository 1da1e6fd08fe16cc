#!/usr/bin/env python3
"""DVH metrics of lists of voxel doses, written with numpy, as the truth of generated cases.

Reads a JSON list of cases from the file named first: each names a file of float64 voxel doses
(the voxels of a structure inside the dose grid, each of voxel_cc cm3) and the metrics wanted.
Dx% and Dxcc are the least dose of the fewest hottest voxels holding x (the maximum for none, the
minimum for all); Vx the volume of the voxels at x or more. Prints one JSON object per case.
"""
import json
import math
import sys

import numpy as np


def dose_holding(desc, cc, voxel_cc):
    if cc <= 0:
        return float(desc[0])
    need = math.ceil(cc / voxel_cc - 1e-9)
    if need >= len(desc):
        return float(desc[-1])
    return float(desc[max(need, 1) - 1])


def main():
    cases = json.load(open(sys.argv[1]))
    out = []
    for c in cases:
        d = np.fromfile(c["file"], dtype=np.float64)
        vv = c["voxel_cc"]
        desc = np.sort(d)[::-1]
        total = len(d) * vv
        out.append({
            "min": float(d.min()), "mean": float(d.mean()), "max": float(d.max()),
            "dpct": [dose_holding(desc, p / 100.0 * total, vv) for p in c["pct"]],
            "dcc": [dose_holding(desc, v, vv) for v in c["cc"]],
            "vcc": [float(np.count_nonzero(d >= x)) * vv for x in c["levels"]],
            "vpct": [100.0 * float(np.count_nonzero(d >= x)) / len(d) for x in c["levels"]],
        })
    print(json.dumps(out))


if __name__ == "__main__":
    main()
