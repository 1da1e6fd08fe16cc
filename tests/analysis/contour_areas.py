#!/usr/bin/env python3
"""Each structure's contoured planes of an RT Structure Set, read with pydicom and numpy.

For every ROI: its planes (contours grouped by their z to 0.01 mm), each with its z in mm and the
area its contours cover by the even-odd rule (a contour inside an odd number of the plane's other
contours is a hole), by the shoelace formula on x and y. Prints JSON {name: [[z, area_mm2], ...]}.
Only axial contours are read.
"""
import json
import sys

import numpy as np
import pydicom


def inside(pt, ring):
    x, y = pt
    xs, ys = ring[:, 0], ring[:, 1]
    xn, yn = np.roll(xs, -1), np.roll(ys, -1)
    cross = (ys > y) != (yn > y)
    with np.errstate(divide="ignore", invalid="ignore"):
        at = xs + (y - ys) * (xn - xs) / (yn - ys)
    return int(np.count_nonzero(cross & (x < at))) % 2 == 1


def main():
    ds = pydicom.dcmread(sys.argv[1], force=True)
    names = {r.ROINumber: r.ROIName for r in ds.StructureSetROISequence}
    out = {}
    for rc in ds.ROIContourSequence:
        planes = {}
        for c in getattr(rc, "ContourSequence", []):
            p = np.array(c.ContourData, dtype=float).reshape(-1, 3)
            if len(p) < 3:
                continue
            planes.setdefault(round(float(p[:, 2].mean()), 2), []).append(p[:, :2])
        rows = []
        for z in sorted(planes):
            rings = planes[z]
            area = 0.0
            for i, r in enumerate(rings):
                a = 0.5 * abs(np.dot(r[:, 0], np.roll(r[:, 1], -1)) - np.dot(r[:, 1], np.roll(r[:, 0], -1)))
                depth = sum(inside(r[0], o) for j, o in enumerate(rings) if j != i)
                area += -a if depth % 2 else a
            rows.append([z, area])
        out[names[rc.ReferencedROINumber]] = rows
    print(json.dumps(out))


if __name__ == "__main__":
    main()
