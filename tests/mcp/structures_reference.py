#!/usr/bin/python3
"""An independent reading of a CT + RTSTRUCT + RTDOSE folder with pydicom and numpy, for checking
the structure and DVH tools' numbers.

    structures_reference.py STUDY [--other STUDY2] [--curve-width W] [--out FILE] [--ss-img PREFIX]

Each structure is rasterised on the CT lattice as the set of voxel centres inside its contour
polygons (even-odd over all the polygons of a slice; a contour belongs to the slice nearest to
its mean height). Dose is sampled trilinearly at each voxel centre inside the dose grid. Writes
one JSON object (to FILE, else to the standard output):

  structures: {name: {voxels, volume_cm3, pieces, dmin, dmean, dmax, d95, d2, dilated3_voxels,
                      curve (with --curve-width: % of the volume receiving at least k·W, k = 0…)}}
  voxel_cm3
  compare (with --other): {name: {dice, centroid_shift_mm}} for the names both studies hold, the
          second study's contours rasterised on the first study's lattice.

With --ss-img, also writes the masks as a structure-set image on the CT lattice (PREFIX.nrrd,
one bit per structure in 32-bit voxels) with its list (PREFIX.txt, "bit|r g b|name" lines), the
form `plastimatch dvh --input-ss-img --input-ss-list` reads.
"""
import argparse
import json
import os
import sys

import numpy as np
import pydicom
from scipy import ndimage


def read_folder(folder):
    cts, rtstruct, rtdose = [], None, None
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if not os.path.isfile(path):
            continue
        try:
            ds = pydicom.dcmread(path)
        except Exception:
            continue
        modality = getattr(ds, "Modality", "")
        if modality == "CT":
            cts.append(ds)
        elif modality == "RTSTRUCT":
            rtstruct = ds
        elif modality == "RTDOSE":
            rtdose = ds
    if not cts or rtstruct is None:
        sys.exit(f"{folder}: no CT series or no structure set")
    return cts, rtstruct, rtdose


class Lattice:
    def __init__(self, cts):
        row, col = (np.array(cts[0].ImageOrientationPatient[:3], float),
                    np.array(cts[0].ImageOrientationPatient[3:], float))
        normal = np.cross(row, col)
        cts = sorted(cts, key=lambda d: float(np.dot(np.array(d.ImagePositionPatient, float), normal)))
        self.origin = np.array(cts[0].ImagePositionPatient, float)
        self.row, self.col, self.normal = row, col, normal
        self.dy, self.dx = (float(v) for v in cts[0].PixelSpacing)
        heights = [float(np.dot(np.array(d.ImagePositionPatient, float), normal)) for d in cts]
        self.dz = (heights[-1] - heights[0]) / (len(heights) - 1)
        self.nx, self.ny, self.nz = int(cts[0].Columns), int(cts[0].Rows), len(cts)
        self.voxel_cm3 = self.dx * self.dy * self.dz / 1000.0

    def index_of(self, points):
        d = points - self.origin
        return np.stack([d @ self.row / self.dx, d @ self.col / self.dy, d @ self.normal / self.dz], axis=1)

    def centres(self):
        """Patient coordinates of every voxel centre, shape (nz, ny, nx, 3)."""
        k, j, i = np.meshgrid(np.arange(self.nz), np.arange(self.ny), np.arange(self.nx), indexing="ij")
        return (self.origin + i[..., None] * self.dx * self.row + j[..., None] * self.dy * self.col +
                k[..., None] * self.dz * self.normal)


def inside(polygon, u, v):
    """Even-odd test of the points (u, v) against one closed polygon (n × 2); a point on an edge
    crossing its row counts as inside."""
    result = np.zeros(u.shape, bool)
    edge = np.zeros(u.shape, bool)
    pu, pv = polygon[:, 0], polygon[:, 1]
    qu, qv = np.roll(pu, -1), np.roll(pv, -1)
    for a_u, a_v, b_u, b_v in zip(pu, pv, qu, qv):
        crosses = (a_v <= v) != (b_v <= v)
        if not crosses.any():
            continue
        with np.errstate(divide="ignore", invalid="ignore"):
            at = a_u + (b_u - a_u) * (v - a_v) / (b_v - a_v)
        result ^= crosses & (u < at)
        edge |= crosses & (u == at)
    return result | edge


def rasterise(roi_contours, lattice):
    mask = np.zeros((lattice.nz, lattice.ny, lattice.nx), bool)
    v, u = np.meshgrid(np.arange(lattice.ny, dtype=float), np.arange(lattice.nx, dtype=float), indexing="ij")
    for contour in roi_contours:
        if getattr(contour, "ContourGeometricType", "") == "POINT":
            continue
        points = np.array(contour.ContourData, float).reshape(-1, 3)
        if len(points) < 3:
            continue
        q = lattice.index_of(points)
        k = int(np.round(q[:, 2].mean()))
        if not 0 <= k < lattice.nz:
            continue
        mask[k] ^= inside(q[:, :2], u, v)
    return mask


def structures_of(rtstruct):
    names = {int(r.ROINumber): str(r.ROIName) for r in rtstruct.StructureSetROISequence}
    out = {}
    for item in rtstruct.ROIContourSequence:
        name = names.get(int(item.ReferencedROINumber))
        if name is not None:
            out[name] = list(getattr(item, "ContourSequence", []))
    return out


def dose_at(rtdose, points):
    """Trilinear dose at patient points (n × 3); NaN outside the grid."""
    grid = rtdose.pixel_array.astype(float) * float(rtdose.DoseGridScaling)
    if grid.ndim == 2:
        grid = grid[None]
    row = np.array(rtdose.ImageOrientationPatient[:3], float)
    col = np.array(rtdose.ImageOrientationPatient[3:], float)
    normal = np.cross(row, col)
    origin = np.array(rtdose.ImagePositionPatient, float)
    dy, dx = (float(v) for v in rtdose.PixelSpacing)
    offsets = np.array(rtdose.GridFrameOffsetVector, float)
    d = points - origin
    u, v, w = d @ row / dx, d @ col / dy, d @ normal
    # Frame offsets may be uneven: the fractional frame index by interpolation.
    order = np.argsort(offsets)
    f = np.interp(w, offsets[order], np.arange(len(offsets), dtype=float)[order])
    ok = ((u >= 0) & (u <= grid.shape[2] - 1) & (v >= 0) & (v <= grid.shape[1] - 1) &
          (w >= offsets.min()) & (w <= offsets.max()))
    out = np.full(len(points), np.nan)
    out[ok] = ndimage.map_coordinates(grid, np.stack([f[ok], v[ok], u[ok]]), order=1, mode="nearest")
    return out


def write_ss_img(prefix, masks, lattice):
    if len(masks) > 32:
        sys.exit("a structure-set image holds at most 32 structures")
    ss = np.zeros((lattice.nz, lattice.ny, lattice.nx), np.uint32)
    lines = []
    for bit, (name, mask) in enumerate(masks.items()):
        ss |= mask.astype(np.uint32) << np.uint32(bit)
        lines.append(f"{bit}|255 0 0|{name}\n")
    o = lattice.origin
    d = [lattice.row * lattice.dx, lattice.col * lattice.dy, lattice.normal * lattice.dz]
    header = ("NRRD0004\ntype: uint32\ndimension: 3\nspace: left-posterior-superior\n"
              f"sizes: {lattice.nx} {lattice.ny} {lattice.nz}\n"
              "space directions: " + " ".join("({},{},{})".format(*v) for v in d) + "\n"
              "kinds: domain domain domain\nendian: little\nencoding: raw\n"
              f"space origin: ({o[0]},{o[1]},{o[2]})\n\n")
    with open(prefix + ".nrrd", "wb") as f:
        f.write(header.encode() + ss.astype("<u4").tobytes())
    with open(prefix + ".txt", "w") as f:
        f.writelines(lines)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("study")
    ap.add_argument("--other")
    ap.add_argument("--curve-width", type=float)
    ap.add_argument("--out")
    ap.add_argument("--ss-img")
    args = ap.parse_args()

    cts, rtstruct, rtdose = read_folder(args.study)
    lattice = Lattice(cts)
    centres = lattice.centres()
    spacing = (lattice.dz, lattice.dy, lattice.dx)
    out = {"voxel_cm3": lattice.voxel_cm3, "structures": {}}
    masks = {}
    for name, contours in structures_of(rtstruct).items():
        mask = rasterise(contours, lattice)
        masks[name] = mask
        entry = {
            "voxels": int(mask.sum()),
            "volume_cm3": float(mask.sum() * lattice.voxel_cm3),
            "pieces": int(ndimage.label(mask, structure=np.ones((3, 3, 3)))[1]),
            "dilated3_voxels": int((ndimage.distance_transform_edt(~mask, sampling=spacing) <= 3.0 + 1e-9).sum()),
        }
        if rtdose is not None and mask.any():
            dose = dose_at(rtdose, centres[mask])
            sampled = dose[~np.isnan(dose)]
            if len(sampled):
                entry.update(dmin=float(sampled.min()), dmean=float(sampled.mean()), dmax=float(sampled.max()),
                             d95=float(np.quantile(sampled, 0.05)), d2=float(np.quantile(sampled, 0.98)))
            if args.curve_width:
                # Voxels outside the dose grid count as dose 0.
                full = np.where(np.isnan(dose), 0.0, dose)
                rows = int(np.ceil(full.max() / args.curve_width)) + 2
                bins = np.floor(full / args.curve_width).astype(np.int64)
                counts = np.bincount(bins, minlength=rows)[:rows]
                at_least = np.cumsum(counts[::-1])[::-1]
                entry["curve"] = [round(100.0 * c / len(full), 6) for c in at_least]
        out["structures"][name] = entry

    if args.ss_img:
        write_ss_img(args.ss_img, masks, lattice)

    if args.other:
        other_cts, other_rtstruct, _ = read_folder(args.other)
        del other_cts
        compare = {}
        for name, contours in structures_of(other_rtstruct).items():
            if name not in masks:
                continue
            a, b = masks[name], rasterise(contours, lattice)
            if not a.any() or not b.any():
                continue
            dice = 2.0 * np.logical_and(a, b).sum() / (a.sum() + b.sum())
            shift = centres[b].mean(axis=0) - centres[a].mean(axis=0)
            compare[name] = {"dice": float(dice), "centroid_shift_mm": [float(x) for x in shift]}
        out["compare"] = compare
    if args.out:
        with open(args.out, "w") as f:
            json.dump(out, f)
    else:
        json.dump(out, sys.stdout)
        print()


if __name__ == "__main__":
    main()
