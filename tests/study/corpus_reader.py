# Reads image files as pydicom and numpy read them, for the corpus test: for each entry of the
# JSON list in argv[1] ({"id", "files"}), the files' slices stacked along their normal (sorted by
# position, the first file kept at a position within 0.01 mm), the rescaled values written as
# little-endian float64 to argv[2]/<id>.raw, and the geometry printed as one JSON list.
import json
import os
import sys

import numpy as np
import pydicom


def slices_of(paths):
    out = []
    for p in paths:
        ds = pydicom.dcmread(p, force=True)
        if "PixelData" not in ds or "ImagePositionPatient" not in ds:
            continue
        iop = [float(v) for v in ds.get("ImageOrientationPatient", [1, 0, 0, 0, 1, 0])]
        row = np.array(iop[:3]) / np.linalg.norm(iop[:3])
        col = np.array(iop[3:]) / np.linalg.norm(iop[3:])
        pos = np.array([float(v) for v in ds.ImagePositionPatient])
        out.append((ds, row, col, pos))
    return out


def read(entry, folder):
    slices = slices_of(entry["files"])
    if not slices:
        return {"id": entry["id"], "error": "no positioned image"}
    # One orientation: the most numerous, the first file's on a tie.
    groups = []
    for s in slices:
        for g in groups:
            if np.linalg.norm(g[0][1] - s[1]) < 1e-3 and np.linalg.norm(g[0][2] - s[2]) < 1e-3:
                g.append(s)
                break
        else:
            groups.append([s])
    slices = max(groups, key=len)
    row, col = slices[0][1], slices[0][2]
    normal = np.cross(row, col)
    normal /= np.linalg.norm(normal)
    slices.sort(key=lambda s: float(np.dot(s[3], normal)))
    kept = []
    for s in slices:
        d = float(np.dot(s[3], normal))
        if kept and abs(d - float(np.dot(kept[-1][3], normal))) < 0.01:
            continue
        kept.append(s)
    planes = []
    for ds, _, _, _ in kept:
        a = ds.pixel_array.astype(np.float64)
        slope = float(ds.get("RescaleSlope", 1) or 1)
        intercept = float(ds.get("RescaleIntercept", 0) or 0)
        planes.append(a * slope + intercept)
    values = np.stack(planes)
    values.astype("<f8").tofile(os.path.join(folder, entry["id"] + ".raw"))
    depths = [float(np.dot(s[3], normal)) for s in kept]
    gaps = sorted(b - a for a, b in zip(depths, depths[1:]))
    ps = [float(v) for v in kept[0][0].get("PixelSpacing", [1, 1])]
    return {
        "id": entry["id"],
        "dims": [int(values.shape[2]), int(values.shape[1]), int(values.shape[0])],
        "origin": [float(v) for v in kept[0][3]],
        "spacing": [ps[1], ps[0], gaps[len(gaps) // 2] if gaps else None],
        "row": [float(v) for v in row],
        "col": [float(v) for v in col],
    }


entries = json.load(open(sys.argv[1]))
results = []
for e in entries:
    try:
        results.append(read(e, sys.argv[2]))
    except Exception as ex:  # a file pydicom cannot decode is reported, not fatal
        results.append({"id": e["id"], "error": "%s: %s" % (type(ex).__name__, ex)})
print(json.dumps(results))
