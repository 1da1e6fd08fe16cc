# Builds the corpus classes that no collected set holds, from real files (pydicom's CT_small and
# SC_ybr_full_422_uncompressed, the real RT Dose): a gantry-tilted series, several phases, trigger
# times, cardiac phase percentages, echoes, echo times and b-values in one series with files named
# by UID, colour (RGB interleaved and by
# plane, YBR_FULL, YBR_FULL_422, palette), MONOCHROME1, a Modality LUT, a positioned secondary
# capture and an RT Dose with saturated voxels. One folder per class below argv[2]; argv[1] is the
# folder of the real sets.
import copy
import math
import os
import random
import sys

import numpy as np
import pydicom
from pydicom.uid import ExplicitVRLittleEndian, generate_uid

real = sys.argv[1]
out = sys.argv[2]
rng = random.Random(11)
base = pydicom.dcmread(os.path.join(real, "pydicom-edgecases", "CT_small.dcm"))
base_pixels = base.pixel_array.astype(np.int32)


def fresh(modality="CT"):
    ds = copy.deepcopy(base)
    ds.SeriesInstanceUID = series_uid
    ds.SOPInstanceUID = generate_uid()
    ds.file_meta.MediaStorageSOPInstanceUID = ds.SOPInstanceUID
    ds.file_meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds.is_little_endian, ds.is_implicit_VR = True, False
    ds.Modality = modality
    ds.SeriesDescription = "made"
    for tag in ("AcquisitionNumber", "EchoNumbers", "TriggerTime", "TemporalPositionIdentifier"):
        if tag in ds:
            delattr(ds, tag)
    return ds


def set_pixels(ds, a, bits=16, signed=True):
    ds.BitsAllocated = bits
    ds.BitsStored = bits
    ds.HighBit = bits - 1
    ds.PixelRepresentation = 1 if signed else 0
    dtype = {8: np.uint8, 16: np.int16 if signed else np.uint16}[bits]
    ds.PixelData = np.ascontiguousarray(a).astype(dtype).tobytes()


def save(folder, ds, name=None):
    os.makedirs(os.path.join(out, folder), exist_ok=True)
    ds.save_as(os.path.join(out, folder, name or (ds.SOPInstanceUID + ".dcm")), write_like_original=False)


def slice_values(k):
    return np.roll(base_pixels, 3 * k, axis=0)


# A gantry tilt of 15 degrees: orientation (1,0,0)(0,cos,sin), positions stepping straight along z.
series_uid = generate_uid()
t = math.radians(15.0)
for k in range(6):
    ds = fresh()
    ds.ImageOrientationPatient = [1, 0, 0, 0, round(math.cos(t), 6), round(math.sin(t), 6)]
    ds.ImagePositionPatient = [-40.0, -30.0, 10.0 + 3.0 * k]
    set_pixels(ds, slice_values(k))
    save("tilt", ds)

# Several images at each position, told apart by one element; the files named by their UID.
for folder, modality, element, values in (
    ("phases", "CT", "TemporalPositionIdentifier", [1, 2, 3]),
    ("trigger", "CT", "TriggerTime", [0.0, 250.0, 500.0]),
    ("echoes", "MR", "EchoNumbers", [1, 2, 3]),
    ("bvalues", "MR", "DiffusionBValue", [0.0, 500.0, 1000.0]),
    ("cardiac", "CT", "NominalPercentageOfCardiacPhase", [0.0, 40.0, 80.0]),
    ("echo_time", "MR", "EchoTime", [10.0, 30.0, 90.0]),
):
    series_uid = generate_uid()
    made = []
    for p, value in enumerate(values):
        for k in range(5):
            ds = fresh(modality)
            ds.ImagePositionPatient = [-40.0, -30.0, 10.0 + 2.5 * k]
            setattr(ds, element, value)
            set_pixels(ds, slice_values(k) + 100 * (p + 1))
            made.append(ds)
    rng.shuffle(made)
    for ds in made:
        save(folder, ds)


def eight_bit(k):
    v = slice_values(k).astype(np.float64)
    return np.clip((v - v.min()) * 255.0 / max(1.0, v.max() - v.min()), 0, 255).astype(np.uint8)


def colour_slice(ds, k):
    ds.ImagePositionPatient = [-40.0, -30.0, 10.0 + 2.0 * k]
    for tag in ("RescaleIntercept", "RescaleSlope", "WindowCenter", "WindowWidth"):
        if tag in ds:
            delattr(ds, tag)


# RGB interleaved and by plane, and the same colours as YBR_FULL.
for folder, planar, ybr in (("rgb_interleaved", 0, False), ("rgb_planar", 1, False), ("ybr_full", 0, True)):
    series_uid = generate_uid()
    for k in range(3):
        ds = fresh("OT")
        colour_slice(ds, k)
        g = eight_bit(k).astype(np.int32)
        rgb = np.stack([g, 255 - g, (g * 3) % 256], axis=-1).astype(np.uint8)
        if ybr:
            from pydicom.pixel_data_handlers.util import convert_color_space

            rgb = convert_color_space(rgb, "RGB", "YBR_FULL")
        ds.SamplesPerPixel = 3
        ds.PhotometricInterpretation = "YBR_FULL" if ybr else "RGB"
        ds.PlanarConfiguration = planar
        data = np.moveaxis(rgb, -1, 0) if planar else rgb
        set_pixels(ds, data, bits=8, signed=False)
        save(folder, ds)

# YBR_FULL_422 as stored by another program, placed at three positions.
ybr422 = pydicom.dcmread(os.path.join(os.path.dirname(pydicom.__file__), "data", "test_files",
                                      "SC_ybr_full_422_uncompressed.dcm"))
series_uid = generate_uid()
for k in range(3):
    ds = copy.deepcopy(ybr422)
    ds.SeriesInstanceUID = series_uid
    ds.SOPInstanceUID = generate_uid()
    ds.file_meta.MediaStorageSOPInstanceUID = ds.SOPInstanceUID
    ds.Modality = "OT"
    ds.ImagePositionPatient = [0.0, 0.0, 5.0 * k]
    ds.ImageOrientationPatient = [1, 0, 0, 0, 1, 0]
    ds.PixelSpacing = [0.5, 0.5]
    save("ybr_full_422", ds)

# A palette: 8-bit indices through three 256-entry tables of 16 bits.
series_uid = generate_uid()
idx = np.arange(256)
tables = [idx * 257, (255 - idx) * 257, ((idx * 3) % 256) * 257]
for k in range(3):
    ds = fresh("OT")
    colour_slice(ds, k)
    ds.PhotometricInterpretation = "PALETTE COLOR"
    set_pixels(ds, eight_bit(k), bits=8, signed=False)
    for c, table in enumerate(tables):
        ds.add_new(0x00281101 + c, "US", [256, 0, 16])
        ds.add_new(0x00281201 + c, "OW", table.astype("<u2").tobytes())
    save("palette", ds)

# MONOCHROME1: values kept as stored.
series_uid = generate_uid()
for k in range(3):
    ds = fresh()
    ds.ImagePositionPatient = [-40.0, -30.0, 10.0 + 2.0 * k]
    ds.PhotometricInterpretation = "MONOCHROME1"
    set_pixels(ds, slice_values(k))
    save("monochrome1", ds)

# A Modality LUT in place of the rescale: 4096 entries of a curve, from stored value 0.
series_uid = generate_uid()
lut = (np.sqrt(np.arange(4096)) * 900.0).astype(np.uint16)
for k in range(3):
    ds = fresh()
    ds.ImagePositionPatient = [-40.0, -30.0, 10.0 + 2.0 * k]
    for tag in ("RescaleIntercept", "RescaleSlope"):
        if tag in ds:
            delattr(ds, tag)
    set_pixels(ds, np.clip(slice_values(k), 0, 4095), signed=False)
    item = pydicom.Dataset()
    item.add_new(0x00283002, "US", [4096, 0, 16])
    item.ModalityLUTType = "US"
    item.add_new(0x00283006, "OW", lut.astype("<u2").tobytes())
    ds.ModalityLUTSequence = pydicom.Sequence([item])
    save("modality_lut", ds)

# One secondary capture with a position, alone.
series_uid = generate_uid()
ds = fresh("SC")
ds.SOPClassUID = "1.2.840.10008.5.1.4.1.1.7"
ds.file_meta.MediaStorageSOPClassUID = ds.SOPClassUID
save("secondary_capture", ds)

# An RT Dose with six voxels at the largest value its pixels can store.
dose = pydicom.dcmread(os.path.join(real, "pydicom-rt", "rtdose.dcm"))
a = dose.pixel_array.copy()
top = np.iinfo(a.dtype).max
flat = a.reshape(-1)
for i in (5, 77, 300, 901, 1200, 1499):
    flat[i] = top
dose.PixelData = a.tobytes()
os.makedirs(os.path.join(out, "dose_saturated"), exist_ok=True)
dose.save_as(os.path.join(out, "dose_saturated", "rtdose.dcm"))
