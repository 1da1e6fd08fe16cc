#!/usr/bin/env python3
"""Writes the small image series the displayed-image tests read, one folder each, and prints the
real values pydicom reads back at one voxel of each:

  other_patient/  a CT series of 48 slices, 32 x 32, of patient OTHER^PATIENT (P2), on a study and
                  a frame of reference of its own (more slices than the phantom's CT, so a folder
                  holding both shows it first)
  pet_suv/        a PET series of 8 slices, 16 x 16, Units GML (SUV), Rescale Slope 0.00025, no
                  window in the header
  ct_slope/       a CT series of 8 slices, 16 x 16, Rescale Slope 0.001 (stored 7405 reads 7.405 HU),
                  no window in the header
  objects_only/   no image: for each of four patients QA^ONE (Q1) … QA^FOUR (Q4), on a study and a
                  frame of reference of their own, a plan "PLAN Qn" and a dose "Qn"; Q1 and Q2 also a
                  structure set "SET Qn" with one square contour

The last line is "ok" and before it one line per folder: NAME COLUMN ROW SLICE VALUE, the value
being pydicom's stored value at that voxel times the slope plus the intercept.

usage: shown_fixture.py OUT_DIR
"""
import os
import sys

import numpy as np
import pydicom
from pydicom.dataset import FileDataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid

CT_IMAGE = "1.2.840.10008.5.1.4.1.1.2"
PET_IMAGE = "1.2.840.10008.5.1.4.1.1.128"


def dataset(sop_class, modality, name, pid, study, series_uid, frame, date):
    """A new instance of the class with its patient, study, series and frame (none when empty)."""
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = sop_class
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = FileDataset(None, {}, file_meta=meta, preamble=b"\0" * 128)
    ds.SOPClassUID = sop_class
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.Modality = modality
    ds.PatientName = name
    ds.PatientID = pid
    ds.StudyInstanceUID = study
    ds.SeriesInstanceUID = series_uid
    if frame:
        ds.FrameOfReferenceUID = frame
    ds.StudyDate = date
    return ds


def series(folder, modality, name, pid, size, slices, slope, intercept, pixels, units=None):
    os.makedirs(folder, exist_ok=True)
    study, frame, uid = generate_uid(), generate_uid(), generate_uid()
    for k in range(slices):
        ds = dataset(CT_IMAGE if modality == "CT" else PET_IMAGE, modality, name, pid, study, uid, frame, "20250301")
        ds.SeriesNumber = 7
        ds.InstanceNumber = k + 1
        ds.ImagePositionPatient = [-20.0, -20.0, 2.5 * k]
        ds.ImageOrientationPatient = [1, 0, 0, 0, 1, 0]
        ds.PixelSpacing = [1.25, 1.25]
        ds.SliceThickness = 2.5
        ds.Rows = ds.Columns = size
        ds.SamplesPerPixel = 1
        ds.PhotometricInterpretation = "MONOCHROME2"
        ds.BitsAllocated = ds.BitsStored = 16
        ds.HighBit = 15
        ds.PixelRepresentation = 1
        ds.RescaleSlope = slope
        ds.RescaleIntercept = intercept
        if units:
            ds.Units = units
        ds.PixelData = pixels(k).astype("<i2").tobytes()
        ds.is_little_endian = True
        ds.is_implicit_VR = False
        ds.save_as(os.path.join(folder, f"{modality}_{k:03}.dcm"), write_like_original=False)


RT_PLAN = "1.2.840.10008.5.1.4.1.1.481.5"
RT_DOSE = "1.2.840.10008.5.1.4.1.1.481.2"
RT_STRUCT = "1.2.840.10008.5.1.4.1.1.481.3"


def rt_object(path, sop_class, modality, name, pid, study, frame, fill):
    ds = dataset(sop_class, modality, name, pid, study, generate_uid(), frame, "20250302")
    ds.SeriesNumber = 1
    fill(ds)
    ds.is_little_endian = True
    ds.is_implicit_VR = False
    ds.save_as(path, write_like_original=False)
    return ds.SOPInstanceUID


def objects_only(out):
    os.makedirs(out, exist_ok=True)
    for n, word in enumerate(("ONE", "TWO", "THREE", "FOUR"), start=1):
        name, pid = f"QA^{word}", f"Q{n}"
        study, frame = generate_uid(), generate_uid()

        def plan(ds):
            ds.RTPlanLabel = f"PLAN {pid}"
            ds.RTPlanGeometry = "PATIENT"

        plan_uid = rt_object(os.path.join(out, f"RP_{pid}.dcm"), RT_PLAN, "RTPLAN", name, pid, study, None, plan)

        def dose(ds):
            ds.Rows, ds.Columns, ds.NumberOfFrames = 4, 5, 3
            ds.ImagePositionPatient = [-10.0, -10.0, 0.0]
            ds.ImageOrientationPatient = [1, 0, 0, 0, 1, 0]
            ds.PixelSpacing = [2.0, 2.0]
            ds.GridFrameOffsetVector = [0.0, 2.0, 4.0]
            ds.SamplesPerPixel = 1
            ds.PhotometricInterpretation = "MONOCHROME2"
            ds.BitsAllocated = ds.BitsStored = 32
            ds.HighBit = 31
            ds.PixelRepresentation = 0
            ds.DoseUnits, ds.DoseType, ds.DoseSummationType = "GY", "PHYSICAL", "PLAN"
            ds.DoseGridScaling = "0.001"
            ref = pydicom.Dataset()
            ref.ReferencedSOPClassUID = RT_PLAN
            ref.ReferencedSOPInstanceUID = plan_uid
            ds.ReferencedRTPlanSequence = [ref]
            ds.PixelData = (np.arange(60, dtype="<u4") * 100 * n).tobytes()

        rt_object(os.path.join(out, f"RD_{pid}.dcm"), RT_DOSE, "RTDOSE", name, pid, study, frame, dose)
        if n > 2:
            continue

        def structures(ds):
            ds.StructureSetLabel = f"SET {pid}"
            roi = pydicom.Dataset()
            roi.ROINumber = 1
            roi.ReferencedFrameOfReferenceUID = frame
            roi.ROIName = "Square"
            roi.ROIGenerationAlgorithm = "MANUAL"
            ds.StructureSetROISequence = [roi]
            contour = pydicom.Dataset()
            contour.ContourGeometricType = "CLOSED_PLANAR"
            contour.NumberOfContourPoints = 4
            contour.ContourData = [-5, -5, 2, 5, -5, 2, 5, 5, 2, -5, 5, 2]
            item = pydicom.Dataset()
            item.ReferencedROINumber = 1
            item.ROIDisplayColor = [255, 0, 0]
            item.ContourSequence = [contour]
            ds.ROIContourSequence = [item]

        rt_object(os.path.join(out, f"RS_{pid}.dcm"), RT_STRUCT, "RTSTRUCT", name, pid, study, frame, structures)


def read_back(folder, modality, col, row, k):
    ds = pydicom.dcmread(os.path.join(folder, f"{modality}_{k:03}.dcm"))
    return float(ds.pixel_array[row, col]) * float(ds.RescaleSlope) + float(ds.RescaleIntercept)


def main(out):
    yy, xx = np.mgrid[0:32, 0:32]
    series(os.path.join(out, "other_patient"), "CT", "OTHER^PATIENT", "P2", 32, 48, 1, -1024,
           lambda k: 1024 + 10 * xx + yy + k)
    y16, x16 = np.mgrid[0:16, 0:16]
    # SUV from 0 to about 7.9: stored up to 31500 at 0.00025 a step.
    series(os.path.join(out, "pet_suv"), "PT", "PET^FIXTURE", "P3", 16, 8, "0.00025", 0,
           lambda k: 1000 * k + 100 * x16 + 37 * y16 + 7, units="GML")
    # Stored from -16000 to 16000 at 0.001 HU a step; 7405 at column 5, row 7, slice 3.
    series(os.path.join(out, "ct_slope"), "CT", "SLOPE^FIXTURE", "P4", 16, 8, "0.001", 0,
           lambda k: np.where((x16 == 5) & (y16 == 7), 7405 if k == 3 else 7000, 2000 * (x16 - 8) + 60 * k))
    objects_only(os.path.join(out, "objects_only"))
    for name, modality, at in (("pet_suv", "PT", (9, 4, 5)), ("ct_slope", "CT", (5, 7, 3))):
        value = read_back(os.path.join(out, name), modality, *at)
        print(name, *at, repr(value))
    print("ok")


if __name__ == "__main__":
    main(sys.argv[1])
