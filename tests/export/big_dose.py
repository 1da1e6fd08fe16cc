#!/usr/bin/python3
"""Large objects made from small ones.

big_dose.py DOSE_FILE FRAMES ROWS COLUMNS
    Rewrites the RT Dose DOSE_FILE in place as a grid of FRAMES × ROWS × COLUMNS 32-bit values, the
    value of voxel i being i mod 100000 under a Dose Grid Scaling of 1e-4 (so doses 0 to 9.9999 Gy),
    frames 1 mm apart.
big_dose.py series CT_FILE OUT_DIR SLICES SIZE
    Writes a second CT series of SLICES images of SIZE × SIZE beside CT_FILE's, 2 mm apart, as
    BIG_{k}.dcm in OUT_DIR.

Exit status 0, or 77 when pydicom or numpy is missing.
"""
import sys

try:
    import numpy as np
    import pydicom
except ImportError:
    print("SKIP: python3-pydicom or python3-numpy is not installed")
    sys.exit(77)

if sys.argv[1] == "series":
    from pydicom.uid import generate_uid

    ds = pydicom.dcmread(sys.argv[2])
    out, slices, size = sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
    ds.SeriesInstanceUID, ds.SeriesDescription, ds.SeriesNumber = generate_uid(), "Big", 9
    ds.Rows = ds.Columns = size
    z0 = float(ds.ImagePositionPatient[2])
    for k in range(slices):
        ds.SOPInstanceUID = generate_uid()
        ds.file_meta.MediaStorageSOPInstanceUID = ds.SOPInstanceUID
        ds.ImagePositionPatient = [ds.ImagePositionPatient[0], ds.ImagePositionPatient[1], z0 + 2.0 * k]
        ds.InstanceNumber = k + 1
        ds.PixelData = (np.arange(size * size, dtype=np.int32) % 1000).astype("<i2").tobytes()
        ds.save_as(f"{out}/BIG_{k:02}.dcm")
    sys.exit(0)

path, frames, rows, cols = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
ds = pydicom.dcmread(path)
ds.Rows, ds.Columns, ds.NumberOfFrames = rows, cols, frames
ds.GridFrameOffsetVector = [float(i) for i in range(frames)]
ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 32, 32, 31, 0
ds.DoseGridScaling = "1e-4"
ds.PixelData = (np.arange(frames * rows * cols, dtype=np.uint64) % 100000).astype("<u4").tobytes()
ds.save_as(path)
