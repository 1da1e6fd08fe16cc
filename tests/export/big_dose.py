#!/usr/bin/python3
"""big_dose.py DOSE_FILE FRAMES ROWS COLUMNS

Rewrites the RT Dose DOSE_FILE in place as a grid of FRAMES × ROWS × COLUMNS 32-bit values, the
value of voxel i being i mod 100000 under a Dose Grid Scaling of 1e-4 (so doses 0 to 9.9999 Gy),
frames 1 mm apart. Exit status 0, or 77 when pydicom or numpy is missing.
"""
import sys

try:
    import numpy as np
    import pydicom
except ImportError:
    print("SKIP: python3-pydicom or python3-numpy is not installed")
    sys.exit(77)

path, frames, rows, cols = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
ds = pydicom.dcmread(path)
ds.Rows, ds.Columns, ds.NumberOfFrames = rows, cols, frames
ds.GridFrameOffsetVector = [float(i) for i in range(frames)]
ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 32, 32, 31, 0
ds.DoseGridScaling = "1e-4"
ds.PixelData = (np.arange(frames * rows * cols, dtype=np.uint64) % 100000).astype("<u4").tobytes()
ds.save_as(path)
