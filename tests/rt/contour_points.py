"""Prints every contour point of an RT Structure Set as pydicom reads it, for the reader's tests.

One line per ROI Contour item, "roi NUMBER", then one line per contour of three or more values,
its values as exact hexadecimal floats ("0x1.8p+1"), the decimal strings read by Python's float().
"""
import sys

import pydicom

ds = pydicom.dcmread(sys.argv[1], force=True)
out = []
for item in ds.get("ROIContourSequence", []):
    out.append(f"roi {int(item.get('ReferencedROINumber', -1))}")
    for contour in item.get("ContourSequence", []):
        data = contour.get("ContourData")
        if data is None:
            continue
        values = [float(v) for v in (data if isinstance(data, (list, pydicom.multival.MultiValue)) else [data])]
        if len(values) < 3:
            continue
        out.append(" ".join(v.hex() for v in values))
sys.stdout.write("\n".join(out) + "\n")
