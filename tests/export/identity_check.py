#!/usr/bin/python3
"""Identities and references of an exported folder, read independently with pydicom.

identity_check.py make-cross SOURCE_DIR OUT_DIR
    Copies SOURCE_DIR (the phantom: a CT, a structure set on it, a plan referencing that set and
    a dose referencing the plan) into OUT_DIR, with the structure set under patient OTHER003 and
    the plan under OTHER002, while they still reference the CT's patient's objects.
identity_check.py make-split SOURCE_DIR OUT_DIR
    Copies SOURCE_DIR with two more doses of the plan (three in all), the plan and its doses in a
    study of their own, and the plan without a frame of reference of its own, as a proton planning
    system writes them.
identity_check.py make-dup SOURCE_DIR OUT_DIR
    Copies SOURCE_DIR with a second structure set under the first one's SOP Instance UID (other
    label, other ROI name), a CT slice under another slice's UID with pixels of its own, and a
    byte copy of a third slice.
identity_check.py make-phases SOURCE_DIR OUT_DIR
    Copies the CT of SOURCE_DIR three times into one series, as three phases (Temporal Position
    Identifier 1 to 3, each image with a UID of its own, files named by their UIDs).
identity_check.py pet-steps SOURCE_DIR DIR
    Prints, over every PET image of DIR, the largest difference between its real values (stored
    value × slope + intercept) and those of the source image at its position, in steps of that
    source's own slope, and the number of images compared.
identity_check.py check DIR
    Prints one JSON object: for each file its patient ID, study, frame of reference and every SOP
    Instance UID it references, and the list of references that name no file of DIR (with the
    file and the attribute path) and of frames of reference that no image of DIR carries.

Exit status 0, or 77 when pydicom is missing.
"""
import json
import os
import re
import shutil
import sys

try:
    import pydicom
    from pydicom.uid import generate_uid
except ImportError:
    print("SKIP: python3-pydicom is not installed")
    sys.exit(77)

IMAGE_MODALITIES = {"CT", "MR", "PT"}
# Objects the export does not write; references to them are not the export's to resolve.
NOT_EXPORTED = {"RTIMAGE", "DX", "REG", "RTRECORD", "CR", "OT"}


def files(root):
    for d, _, names in os.walk(root):
        for n in sorted(names):
            p = os.path.join(d, n)
            try:
                yield p, pydicom.dcmread(p)
            except Exception:
                pass


def references(ds, path=""):
    for el in ds:
        if el.VR == "SQ":
            for i, item in enumerate(el.value):
                yield from references(item, f"{path}{el.keyword}[{i}].")
        elif el.keyword in ("ReferencedSOPInstanceUID", "FrameOfReferenceUID", "ReferencedFrameOfReferenceUID"):
            if el.value:
                yield path + el.keyword, str(el.value)


def check(root):
    out = {"files": {}, "unresolved": [], "frames_without_image": []}
    sops, studies, image_frames = {}, set(), set()
    for p, ds in files(root):
        rel = os.path.relpath(p, root)
        sops[str(ds.SOPInstanceUID)] = rel
        studies.add(str(ds.get("StudyInstanceUID", "")))
        if ds.get("Modality", "") in IMAGE_MODALITIES and "FrameOfReferenceUID" in ds:
            image_frames.add(str(ds.FrameOfReferenceUID))
        out["files"][rel] = {
            "modality": str(ds.get("Modality", "")),
            "patient_id": str(ds.get("PatientID", "")),
            "study": str(ds.get("StudyInstanceUID", "")),
            "series": str(ds.get("SeriesInstanceUID", "")),
            "sop": str(ds.SOPInstanceUID),
            "frame": str(ds.get("FrameOfReferenceUID", "")),
            "refs": [[a, v] for a, v in references(ds)],
        }
    for rel, f in out["files"].items():
        for attr, uid in f["refs"]:
            # A structure set names its study as a referenced SOP instance.
            known = studies if re.search(r"RTReferencedStudySequence\[\d+\]\.ReferencedSOPInstanceUID$", attr) else sops
            if attr.endswith("ReferencedSOPInstanceUID") and uid not in known:
                out["unresolved"].append([rel, attr, uid])
            if attr.endswith("FrameOfReferenceUID") and image_frames and uid not in image_frames:
                out["frames_without_image"].append([rel, attr, uid])
    print(json.dumps(out, indent=1))


def copy_source(src, dst):
    kept = []
    for p, ds in files(src):
        if ds.get("Modality", "") in NOT_EXPORTED:
            continue
        rel = os.path.relpath(p, src)
        os.makedirs(os.path.dirname(os.path.join(dst, rel)), exist_ok=True)
        kept.append((os.path.join(dst, rel), ds))
    return kept


def make_cross(src, dst):
    for p, ds in copy_source(src, dst):
        if ds.Modality == "RTSTRUCT":
            ds.PatientID, ds.PatientName = "OTHER003", "OTHER^THREE"
        if ds.Modality == "RTPLAN":
            ds.PatientID, ds.PatientName = "OTHER002", "OTHER^TWO"
        ds.save_as(p)


def make_split(src, dst):
    kept = copy_source(src, dst)
    study = generate_uid()
    for p, ds in kept:
        if ds.Modality == "RTPLAN":
            ds.StudyInstanceUID = study
            if "FrameOfReferenceUID" in ds:
                del ds.FrameOfReferenceUID
        if ds.Modality == "RTDOSE":
            ds.StudyInstanceUID = study
            ds.DoseSummationType = "BEAM"
            for k in (2, 3):
                more = ds.copy()
                more.SOPInstanceUID = generate_uid()
                more.SeriesInstanceUID = generate_uid()
                more.SeriesDescription = f"Beam {k}"
                more.file_meta.MediaStorageSOPInstanceUID = more.SOPInstanceUID
                more.save_as(os.path.join(os.path.dirname(p), f"dose_{k}.dcm"))
        ds.save_as(p)


def make_dup(src, dst):
    kept = copy_source(src, dst)
    for p, ds in kept:
        ds.save_as(p)
        name = os.path.basename(p)
        if ds.Modality == "RTSTRUCT":
            ds.StructureSetLabel = "OtherSet"
            ds.StructureSetROISequence[0].ROIName = "Changed"
            ds.save_as(os.path.join(os.path.dirname(p), "zz_RS_other.dcm"))
        if name == "CT_005.dcm":
            ds.PixelData = bytes(len(ds.PixelData))
            ds.save_as(os.path.join(os.path.dirname(p), "zz_CT_005_other.dcm"))
        if name == "CT_007.dcm":
            shutil.copyfile(p, os.path.join(os.path.dirname(p), "zz_CT_007_copy.dcm"))


def make_phases(src, dst):
    os.makedirs(dst, exist_ok=True)
    for p, ds in files(src):
        if ds.get("Modality", "") != "CT":
            continue
        for phase in (1, 2, 3):
            ds.TemporalPositionIdentifier = phase
            ds.NumberOfTemporalPositions = 3
            ds.SOPInstanceUID = generate_uid()
            ds.file_meta.MediaStorageSOPInstanceUID = ds.SOPInstanceUID
            ds.save_as(os.path.join(dst, f"{ds.SOPInstanceUID}.dcm"))


def pet_steps(src, out):
    def real(ds):
        return ds.pixel_array * float(ds.RescaleSlope) + float(ds.RescaleIntercept)

    sources = {round(float(ds.ImagePositionPatient[2]), 3): ds for _, ds in files(src) if "PixelData" in ds}
    worst, n = 0.0, 0
    for _, ds in files(out):
        if ds.get("Modality", "") != "PT":
            continue
        s = sources[round(float(ds.ImagePositionPatient[2]), 3)]
        worst = max(worst, float(abs(real(ds) - real(s)).max()) / float(s.RescaleSlope))
        n += 1
    print(json.dumps({"images": n, "worst_steps": worst}))


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "check":
        check(sys.argv[2])
    elif cmd == "make-cross":
        make_cross(sys.argv[2], sys.argv[3])
    elif cmd == "pet-steps":
        pet_steps(sys.argv[2], sys.argv[3])
    elif cmd == "make-phases":
        make_phases(sys.argv[2], sys.argv[3])
    elif cmd == "make-dup":
        make_dup(sys.argv[2], sys.argv[3])
    elif cmd == "make-split":
        make_split(sys.argv[2], sys.argv[3])
    else:
        sys.exit(2)
