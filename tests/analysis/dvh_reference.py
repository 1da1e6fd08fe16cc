#!/usr/bin/env python3
"""An independent DVH of the first structure of a folder on its RT Dose, written with numpy.

The structure is filled on the CT's lattice, or without a CT on the dose grid's own lattice
continued past its ends: each lattice slice takes the contour lying in its plane, and a voxel is
inside when its centre is (even-odd rule). The dose at a centre is the trilinear interpolation of
the dose grid; a centre outside the grid has none and counts as zero dose. Only axial lattices
(rows along +x, columns along +y) are read. Prints JSON: volume and outside in cm3, the minimum,
maximum and mean over the centres with a dose, and the doses of every voxel for percentiles.
"""
import json
import sys
from pathlib import Path

import numpy as np
import pydicom


def lattice_of_ct(files):
    slices = sorted(files, key=lambda d: float(d.ImagePositionPatient[2]))
    origin = np.array([float(v) for v in slices[0].ImagePositionPatient])
    sx, sy = float(slices[0].PixelSpacing[1]), float(slices[0].PixelSpacing[0])
    sz = float(slices[1].ImagePositionPatient[2]) - float(slices[0].ImagePositionPatient[2])
    return origin, np.array([sx, sy, sz]), (int(slices[0].Columns), int(slices[0].Rows), len(slices))


def main():
    folder = Path(sys.argv[1])
    cts, rs, rd = [], None, None
    for f in sorted(folder.iterdir()):
        d = pydicom.dcmread(f)
        if d.Modality == "CT":
            cts.append(d)
        elif d.Modality == "RTSTRUCT":
            rs = d
        elif d.Modality == "RTDOSE":
            rd = d
    dose = rd.pixel_array.astype(np.float64) * float(rd.DoseGridScaling)  # frames, rows, cols
    d_origin = np.array([float(v) for v in rd.ImagePositionPatient])
    d_step = np.array([float(rd.PixelSpacing[1]), float(rd.PixelSpacing[0])])
    offsets = np.array([float(v) for v in rd.GridFrameOffsetVector])
    if cts:
        origin, spacing, dims = lattice_of_ct(cts)
        beyond = False
    else:
        origin = d_origin
        spacing = np.array([d_step[0], d_step[1], offsets[1] - offsets[0]])
        dims = (dose.shape[2], dose.shape[1], dose.shape[0])
        beyond = True

    contours = rs.ROIContourSequence[0].ContourSequence
    doses = []
    outside = 0
    for c in contours:
        pts = np.array([float(v) for v in c.ContourData]).reshape(-1, 3)
        k = round((pts[:, 2].mean() - origin[2]) / spacing[2])
        if not beyond and not (0 <= k < dims[2]):
            continue
        z = origin[2] + k * spacing[2]
        i0, i1 = np.floor((pts[:, 0].min() - origin[0]) / spacing[0]) - 1, np.ceil((pts[:, 0].max() - origin[0]) / spacing[0]) + 1
        j0, j1 = np.floor((pts[:, 1].min() - origin[1]) / spacing[1]) - 1, np.ceil((pts[:, 1].max() - origin[1]) / spacing[1]) + 1
        if not beyond:
            i0, i1, j0, j1 = max(i0, 0), min(i1, dims[0] - 1), max(j0, 0), min(j1, dims[1] - 1)
        ii, jj = np.meshgrid(np.arange(i0, i1 + 1), np.arange(j0, j1 + 1))
        x = origin[0] + ii * spacing[0]
        y = origin[1] + jj * spacing[1]
        inside = np.zeros(x.shape, dtype=bool)
        px, py = pts[:, 0], pts[:, 1]
        qx, qy = np.roll(px, -1), np.roll(py, -1)
        for a in range(len(px)):
            cross = (py[a] <= y) != (qy[a] <= y)
            with np.errstate(divide="ignore", invalid="ignore"):
                xc = px[a] + (qx[a] - px[a]) * (y - py[a]) / (qy[a] - py[a])
            inside ^= cross & (x <= xc)
        xs, ys = x[inside], y[inside]
        # Trilinear interpolation on the dose grid.
        u = (xs - d_origin[0]) / d_step[0]
        v = (ys - d_origin[1]) / d_step[1]
        w = np.interp(z - d_origin[2], offsets, np.arange(len(offsets)), left=-1, right=-1)
        eps = 1e-6
        ok = (u >= -eps) & (u <= dose.shape[2] - 1 + eps) & (v >= -eps) & (v <= dose.shape[1] - 1 + eps) & (w >= 0)
        outside += int((~ok).sum())
        u, v = np.clip(u[ok], 0, dose.shape[2] - 1), np.clip(v[ok], 0, dose.shape[1] - 1)
        if w < 0:
            continue
        u0 = np.minimum(np.floor(u).astype(int), dose.shape[2] - 2)
        v0 = np.minimum(np.floor(v).astype(int), dose.shape[1] - 2)
        w0 = min(int(np.floor(w)), dose.shape[0] - 2)
        fu, fv, fw = u - u0, v - v0, w - w0
        val = 0.0
        for dw, cw in ((0, 1 - fw), (1, fw)):
            for dv, cv in ((0, 1 - fv), (1, fv)):
                for du, cu in ((0, 1 - fu), (1, fu)):
                    val = val + cw * cv * cu * dose[w0 + dw, v0 + dv, u0 + du]
        doses.extend(np.atleast_1d(val).tolist())
    vv = spacing.prod() / 1000.0
    d = np.array(doses)
    print(json.dumps({"volume_cc": (len(d) + outside) * vv, "outside_cc": outside * vv, "voxel_cc": vv,
                      "min": float(d.min()), "max": float(d.max()), "mean": float(d.mean()),
                      "doses": sorted(d.tolist())}))


if __name__ == "__main__":
    main()
