#!/usr/bin/env python3
"""Writes the small RT objects the object-section tests read into a folder:

  RP_ion.dcm     an RT Ion Plan (label = name) with three beams: 70 to 230 MeV, 150 MeV on every
                 control point, and one without energy, delivery type or dose per fraction
  RP_photon.dcm  an RT Plan with one photon beam
  RT_rec.dcm     an RT Beams Treatment Record: 98.0 of 100.0 MU, 101.23 of 100, 5 of a specified 0,
                 and a beam stopped by the operator

usage: tree_objects_fixture.py OUT_DIR
"""
import os
import sys

from pydicom.dataset import Dataset, FileDataset, FileMetaDataset
from pydicom.sequence import Sequence
from pydicom.uid import ExplicitVRLittleEndian, generate_uid

STUDY = generate_uid()
FRAME = generate_uid()


def base(sop_class, modality):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = sop_class
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = FileDataset(None, {}, file_meta=meta, preamble=b"\0" * 128)
    ds.SOPClassUID = sop_class
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.Modality = modality
    ds.PatientName = "FIXTURE^PLANS"
    ds.PatientID = "FIX01"
    ds.StudyInstanceUID = STUDY
    ds.SeriesInstanceUID = generate_uid()
    ds.FrameOfReferenceUID = FRAME
    ds.StudyDate = "20240102"
    return ds


def ion_plan():
    ds = base("1.2.840.10008.5.1.4.1.1.481.8", "RTPLAN")
    ds.RTPlanLabel = "IonFix"
    ds.RTPlanName = "IonFix"
    ds.RTPlanDate = "20240102"
    beams = []
    refs = []
    for number, name, energies, delivery, dose in ((1, "B70", [70.0, 150.0, 230.0], "TREATMENT", 1.25),
                                                  (2, "B150", [150.0, 150.0], "TREATMENT", 0.5),
                                                  (3, "BNONE", [None, None], None, None)):
        b = Dataset()
        b.BeamNumber = number
        b.BeamName = name
        b.RadiationType = "PROTON"
        b.ScanMode = "MODULATED"
        if delivery:
            b.TreatmentDeliveryType = delivery
        cps = []
        for i, e in enumerate(energies):
            cp = Dataset()
            cp.ControlPointIndex = i
            if i == 0:
                cp.GantryAngle = 90.0
                cp.PatientSupportAngle = 270.0
                cp.IsocenterPosition = [0.0, 0.0, 0.0]
            if e is not None:
                cp.NominalBeamEnergy = e
            cps.append(cp)
        b.IonControlPointSequence = Sequence(cps)
        b.NumberOfControlPoints = len(cps)
        beams.append(b)
        r = Dataset()
        r.ReferencedBeamNumber = number
        r.BeamMeterset = 100.0 * number
        if dose is not None:
            r.BeamDose = dose
        refs.append(r)
    ds.IonBeamSequence = Sequence(beams)
    g = Dataset()
    g.FractionGroupNumber = 1
    g.NumberOfFractionsPlanned = 5
    g.ReferencedBeamSequence = Sequence(refs)
    ds.FractionGroupSequence = Sequence([g])
    return ds


def photon_plan():
    ds = base("1.2.840.10008.5.1.4.1.1.481.5", "RTPLAN")
    ds.RTPlanLabel = "PhotonFix"
    ds.RTPlanName = "Photon fixture"
    b = Dataset()
    b.BeamNumber = 1
    b.BeamName = "AP"
    b.RadiationType = "PHOTON"
    b.TreatmentDeliveryType = "TREATMENT"
    cp = Dataset()
    cp.ControlPointIndex = 0
    cp.GantryAngle = 0.0
    cp.PatientSupportAngle = 0.0
    cp.NominalBeamEnergy = 6.0
    b.ControlPointSequence = Sequence([cp])
    b.NumberOfControlPoints = 1
    ds.BeamSequence = Sequence([b])
    return ds


def record():
    ds = base("1.2.840.10008.5.1.4.1.1.481.4", "RTRECORD")
    ds.TreatmentDate = "20240103"
    ds.TreatmentMachineName = "FIX-LINAC"
    beams = []
    for number, name, spec, deliv, status in ((1, "R98", 100.0, 98.0, "NORMAL"),
                                              (2, "R101", 100.0, 101.23, "NORMAL"),
                                              (3, "RZERO", 0.0, 5.0, ""),
                                              (4, "ROP", 50.0, 20.0, "OPERATOR")):
        b = Dataset()
        b.ReferencedBeamNumber = number
        b.BeamName = name
        b.CurrentFractionNumber = 3
        b.SpecifiedPrimaryMeterset = spec
        b.DeliveredPrimaryMeterset = deliv
        if status:
            b.TreatmentTerminationStatus = status
        b.TreatmentVerificationStatus = "VERIFIED" if number != 4 else ""
        beams.append(b)
    ds.TreatmentSessionBeamSequence = Sequence(beams)
    return ds


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, ds in (("RP_ion.dcm", ion_plan()), ("RP_photon.dcm", photon_plan()), ("RT_rec.dcm", record())):
        ds.save_as(os.path.join(out, name), write_like_original=False)
    print("ok")


if __name__ == "__main__":
    main()
