# Reads image files as pydicom and numpy read them, for the corpus test: for each entry of the
# JSON list in argv[1] ({"id", "files"}), the files' slices stacked along their normal (sorted by
# position, the first file kept at a position within 0.01 mm), the rescaled values written as
# little-endian float64 to argv[2]/<id>.raw, and the geometry printed as one JSON list.
import json
import os
import subprocess
import sys

import numpy as np
import pydicom
from pydicom.pixel_data_handlers.util import apply_color_lut, apply_modality_lut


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


# Rounded to whole values, as grey samples are integers.
def luminance(rgb):
    rgb = rgb.astype(np.float64)
    return np.round(0.299 * rgb[..., 0] + 0.587 * rgb[..., 1] + 0.114 * rgb[..., 2])


# One grey value per pixel: colour as its luminance (YBR's Y is that luminance), a palette
# through its tables, a Modality LUT in place of the rescale.
def grey(ds):
    a = ds.pixel_array
    pi = str(ds.get("PhotometricInterpretation", "MONOCHROME2"))
    if pi == "PALETTE COLOR":
        return luminance(apply_color_lut(a, ds))
    if pi == "RGB":
        return luminance(a)
    if pi.startswith("YBR_FULL"):
        return a[..., 0].astype(np.float64)
    if "ModalityLUTSequence" in ds:
        return apply_modality_lut(a, ds).astype(np.float64)
    slope = float(ds.get("RescaleSlope", 1) or 1)
    intercept = float(ds.get("RescaleIntercept", 0) or 0)
    return a.astype(np.float64) * slope + intercept


# The values at the voxel centres of a lattice (origin, row, col, normal, spacing, dims), plane k
# from slice k, each slice sampled bilinearly at its own pixel coordinates; points outside a
# slice take the smallest value of all.
def onto_lattice(lat, kept, values):
    nx, ny, nz = lat["dims"]
    o, r, c, n = (np.array(lat[k]) for k in ("origin", "row", "col", "normal"))
    sx, sy, sz = lat["spacing"]
    fill = values.min()
    out = np.empty((nz, ny, nx))
    jj, ii = np.mgrid[0:ny, 0:nx]
    for k, (ds, row, col, pos) in enumerate(kept):
        p = o[None, None, :] + ii[..., None] * sx * r + jj[..., None] * sy * c + k * sz * n
        ps = [float(v) for v in ds.get("PixelSpacing", [1, 1])]
        a = (p - pos) @ row / ps[1]
        b = (p - pos) @ col / ps[0]
        src = values[k]
        h, w = src.shape
        inside = (a >= -1e-6) & (b >= -1e-6) & (a <= w - 1 + 1e-6) & (b <= h - 1 + 1e-6)
        a0 = np.clip(np.floor(a + 1e-9), 0, w - 1).astype(int)
        b0 = np.clip(np.floor(b + 1e-9), 0, h - 1).astype(int)
        a1, b1 = np.minimum(a0 + 1, w - 1), np.minimum(b0 + 1, h - 1)
        ta, tb = np.clip(a - a0, 0, 1), np.clip(b - b0, 0, 1)
        v = ((1 - ta) * (1 - tb) * src[b0, a0] + ta * (1 - tb) * src[b0, a1] + (1 - ta) * tb * src[b1, a0]
             + ta * tb * src[b1, a1])
        out[k] = np.where(inside, v, fill)
    return out


# A single image as one plane: its grey values as stored (MONOCHROME1 too: only a display turns it).
# Lossy JPEG is decoded by the toolkit's own tool first: decoders of lossy JPEG differ by a few
# steps, and what is compared here is the grey conversion of the decoded samples.
def read_planar(entry, folder):
    ds = pydicom.dcmread(entry["files"][0], force=True)
    if str(getattr(ds.file_meta, "TransferSyntaxUID", "")) in ("1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2.4.51"):
        native = os.path.join(folder, entry["id"] + ".dcm")
        subprocess.run(["dcmdjpeg", entry["files"][0], native], check=True)
        ds = pydicom.dcmread(native, force=True)
    values = grey(ds)
    values.astype("<f8").tofile(os.path.join(folder, entry["id"] + ".raw"))
    return {"id": entry["id"], "dims": [int(values.shape[1]), int(values.shape[0]), 1]}


def read(entry, folder):
    if entry.get("planar"):
        return read_planar(entry, folder)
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
    planes = [grey(ds) for ds, _, _, _ in kept]
    values = np.stack(planes)
    if "lattice" in entry:
        values = onto_lattice(entry["lattice"], kept, values)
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
