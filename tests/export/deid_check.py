#!/usr/bin/python3
"""An independent check of de-identified copies.

deid_check.py SOURCE_DIR COPY_DIR [--allow KEYWORD=VALUE]...

Walks every element at every depth of every DICOM file of both folders with pydicom and checks
the copies against the basic application level confidentiality profile: the attribute list
GDCM ships for it (Debian's python3-gdcm), the attributes of the current profile table that the
object kinds of the program hold, and every person name, date, time and date-time. No attribute
of the profile may still hold a value that it holds somewhere in the source; a study or series
description kept by the caller's option holds no part of the patient's name or ID; no UID of the
source survives; no private element is left; no file or folder name of the copies holds a source
identifier; references between the copies resolve as well as they did between the sources.
`--allow` names a value that the writer puts in itself (an export's fixed Patient Sex "O"), which
then does not count when the source happens to hold it too.

Exit status 0 when the copies pass, 1 with one line per finding, 77 when pydicom or GDCM is
missing (the reason on standard output).
"""
import os
import re
import sys

try:
    import pydicom
    from pydicom import datadict
except ImportError:
    print("SKIP: python3-pydicom is not installed")
    sys.exit(77)
try:
    import gdcm
except ImportError:
    print("SKIP: python3-gdcm is not installed (GDCM's table of the basic profile)")
    sys.exit(77)

# Attributes of the profile's current table for images, RT objects, segmentations and
# registrations that GDCM's older list does not hold.
CURRENT = """
AcquisitionComments AcquisitionDeviceProcessingDescription AcquisitionProtocolDescription
AdmissionID AdmittingDiagnosesCodeSequence AdmittingDiagnosesDescription Allergies BeamDescription
BranchOfService CommentsOnThePerformedProcedureStep ContentCreatorName CountryOfResidence
CurrentPatientLocation DerivationDescription DetectorID DoseReferenceDescription
FractionGroupDescription FrameComments GantryID GeneratorID IdentifyingComments ImageComments
InstitutionCodeSequence InstitutionName InstitutionAddress InstitutionalDepartmentName
InsurancePlanIdentification IssuerOfPatientID MedicalAlerts MedicalRecordLocator MilitaryRank
NameOfPhysiciansReadingStudy Occupation OperatorIdentificationSequence OperatorsName
OtherPatientIDs OtherPatientIDsSequence OtherPatientNames PatientAddress PatientBirthName
PatientComments PatientMotherBirthName PatientReligiousPreference PatientState
PatientTelephoneNumbers PerformedLocation PerformedProcedureStepDescription
PerformedProcedureStepID PerformedStationName PerformingPhysicianIdentificationSequence
PhysiciansOfRecordIdentificationSequence PlateID PregnancyStatus PrescriptionDescription
ProtocolName ReferencedPatientSequence ReferencedStudySequence ReferringPhysicianAddress
ReferringPhysicianIdentificationSequence ReferringPhysicianTelephoneNumbers RegionOfResidence
RequestAttributesSequence RequestedProcedureDescription RequestedProcedureID ResponsibleOrganization
ReviewerName ROIDescription ROIGenerationDescription ROIInterpreter ROIObservationDescription
ROIObservationLabel RTPlanDescription RTPlanLabel RTPlanName ScheduledProcedureStepDescription
ScheduledProcedureStepID StationName StructureSetDescription StructureSetLabel StructureSetName
TimezoneOffsetFromUTC AccessionNumber PatientBirthDate PatientBirthTime PatientSex PatientAge
PatientSize PatientWeight EthnicGroup DeviceSerialNumber StudyID ContentLabel ContentDescription
""".split()

# Attributes the profile's table removes outright (action X), typed from the table itself: none of
# them may be present in a copy, whatever it holds.
REMOVED = """
AdditionalPatientHistory AdmissionID AdmittingDiagnosesCodeSequence AdmittingDiagnosesDescription
Allergies BranchOfService CountryOfResidence CurrentPatientLocation DerivationDescription
EthnicGroup FrameComments ImageComments InstitutionAddress InsurancePlanIdentification
IssuerOfPatientID MedicalAlerts MedicalRecordLocator MilitaryRank Occupation OtherPatientIDs
OtherPatientIDsSequence OtherPatientNames PatientAddress PatientBirthName PatientComments
PatientInsurancePlanCodeSequence PatientMotherBirthName PatientPrimaryLanguageCodeSequence
PatientReligiousPreference PatientState PatientTelephoneNumbers PerformedLocation PregnancyStatus
ReferencedPatientSequence ReferringPhysicianAddress ReferringPhysicianTelephoneNumbers
RegionOfResidence ResponsibleOrganization TimezoneOffsetFromUTC
""".split()

# Kept under the caller's options (the study and series descriptions), which then must not
# carry the patient's names or IDs.
RETAINED = {"StudyDescription", "SeriesDescription"}
# The patient name and ID become the alias; a date becomes the fixed date, and so on.
REPLACEMENTS = {"20000101", "000000", "20000101000000", "ANONYMIZED", "1", "0", "YES", ""}
ALIAS = re.compile(r"^anon_[0-9a-f]{6}$")


def profile_tags():
    tags = set()
    for t in gdcm.Anonymizer.GetBasicApplicationLevelConfidentialityProfileAttributes():
        tags.add((t.GetGroup() << 16) | t.GetElement())
    for kw in CURRENT:
        tag = datadict.tag_for_keyword(kw)
        if tag is not None:
            tags.add(int(tag))
    return tags


def dicom_files(root):
    out = []
    for d, _, names in os.walk(root):
        for n in sorted(names):
            p = os.path.join(d, n)
            try:
                out.append((p, pydicom.dcmread(p, stop_before_pixels=True)))
                continue
            except Exception:
                pass
            # A data set without the file preamble, as some systems write them.
            try:
                ds = pydicom.dcmread(p, stop_before_pixels=True, force=True)
                if "SOPClassUID" in ds:
                    out.append((p, ds))
            except Exception:
                pass
    return out


def walk(ds):
    for el in ds:
        yield el
        if el.VR == "SQ" and el.value is not None:
            for item in el.value:
                yield from walk(item)


def values(el):
    v = el.value
    if v is None:
        return []
    if isinstance(v, (list, pydicom.multival.MultiValue)):
        return [str(x).strip() for x in v]
    return [str(v).strip()]


def words_of(ds):
    out = set()
    for kw in ("PatientName", "PatientID", "OtherPatientIDs"):
        for v in values(ds[kw]) if kw in ds else []:
            for w in re.split(r"[\^= ,\\]+", v):
                if len(w) >= 2:
                    out.add(w.lower())
            if kw != "PatientName" and len(v) >= 2:
                out.add(v.lower())
    return out


def main():
    args = sys.argv[1:]
    allowed = set()
    while "--allow" in args:
        i = args.index("--allow")
        if i + 1 >= len(args) or "=" not in args[i + 1]:
            print(__doc__)
            return 2
        allowed.add(tuple(args[i + 1].split("=", 1)))
        del args[i:i + 2]
    if len(args) != 2:
        print(__doc__)
        return 2
    src_root, out_root = args
    tags = profile_tags()
    src = dicom_files(src_root)
    out = dicom_files(out_root)
    if not src or not out:
        print(f"no DICOM files ({len(src)} in the source, {len(out)} in the copies)")
        return 1

    held = {}  # tag -> source values
    by_vr = {}
    words = set()
    uids = set()
    src_sops = set()
    for _, ds in src:
        words |= words_of(ds)
        if "SOPInstanceUID" in ds:
            src_sops.add(str(ds.SOPInstanceUID))
        for el in walk(ds):
            vs = [v for v in values(el) if v]
            if el.VR == "UI":
                uids.update(v for v in vs if not v.startswith("1.2.840.10008"))
            elif el.VR != "SQ":
                held.setdefault(int(el.tag), set()).update(vs)
                by_vr.setdefault(int(el.tag), el.VR)

    findings = []
    out_sops = {str(ds.SOPInstanceUID) for _, ds in out if "SOPInstanceUID" in ds}

    def unresolved(files, sops):
        n = 0
        for _, ds in files:
            for el in walk(ds):
                if el.keyword == "ReferencedSOPInstanceUID":
                    n += sum(1 for v in values(el) if v and v not in sops)
        return n

    for path, ds in out:
        rel = os.path.relpath(path, out_root)
        for el in walk(ds):
            tag = int(el.tag)
            if el.tag.is_private:
                findings.append(f"{rel}: private element {el.tag} is left")
                continue
            if el.keyword in REMOVED:
                findings.append(f"{rel}: {el.keyword} is left (the profile removes it)")
                continue
            if el.VR == "SQ":
                continue
            vs = [v for v in values(el) if v]
            if el.VR == "UI":
                for v in vs:
                    if v in uids:
                        findings.append(f"{rel}: {el.keyword or el.tag} keeps the source UID {v}")
                continue
            if el.keyword in RETAINED:
                for v in vs:
                    hit = [w for w in words if re.search(r"(?<![0-9a-z])" + re.escape(w) + r"(?![0-9a-z])", v.lower())]
                    if hit:
                        findings.append(f"{rel}: kept {el.keyword} '{v}' holds the patient's {hit}")
                continue
            if tag in tags or el.VR in ("PN", "DA", "TM", "DT"):
                for v in vs:
                    if v in REPLACEMENTS or ALIAS.match(v) or (el.keyword, v) in allowed:
                        continue
                    if v in held.get(tag, ()):
                        findings.append(f"{rel}: {el.keyword or el.tag} still holds the source value '{v}'")
        # A name may carry what the copy itself keeps: its modality and its series and instance
        # numbers.
        own = {str(ds.get(k, "")).strip() for k in ("SeriesNumber", "InstanceNumber")} - {""}
        for part in rel.split(os.sep):
            low = re.sub(r"\d+", lambda m: "#" if m.group(0).lstrip("0") in own or m.group(0) in own else m.group(0),
                         part.lower())
            for w in words:
                if len(w) >= 3 and w in low:
                    findings.append(f"{rel}: the name holds the patient identifier '{w}'")
            for u in uids:
                if u in part:
                    findings.append(f"{rel}: the name holds the source UID {u}")

    before, after = unresolved(src, src_sops), unresolved(out, out_sops)
    if after > before:
        findings.append(f"{after} references do not resolve among the copies ({before} among the sources)")

    for f in findings:
        print(f)
    print(f"checked {len(out)} copies of {len(src)} files against {len(tags)} profile attributes: {len(findings)} finding(s)")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
