#!/usr/bin/python3
"""Fills a copy of a study with identifying values in every attribute of the basic profile.

salt_identity.py SOURCE_DIR OUT_DIR

Every DICOM file of SOURCE_DIR is written to the same relative path below OUT_DIR with each
attribute of GDCM's table of the basic application level confidentiality profile (Debian's
python3-gdcm; an independent list, not the anonymiser's) and of a few more of its current table that the file does not hold added with a
value built from the patient's name and ID: person names as written, upper and lower case, glued
and spaced, in composed and decomposed Unicode, with umlauts and in Cyrillic; dates, times and
ages; texts naming the patient; sequences whose item holds the patient's other ID and name.
The patient's name and ID become those; other attributes the file already holds keep their values (its UIDs keep the references whole), and
every file also gets an Other Patient IDs Sequence and a private element with the name and ID.
The character set is declared UTF-8.

Exit status 0 when written, 77 when pydicom or GDCM is missing.
"""
import os
import sys
import unicodedata

try:
    import pydicom
    from pydicom import datadict
    from pydicom.dataset import Dataset
    from pydicom.sequence import Sequence
except ImportError:
    print("SKIP: python3-pydicom is not installed")
    sys.exit(77)
try:
    import gdcm
except ImportError:
    print("SKIP: python3-gdcm is not installed (GDCM's table of the basic profile)")
    sys.exit(77)

NAME = "Müller^Jürgen"
MRN = "MRN7731902"
# The forms the values take, one after another across the attributes.
TEXTS = [
    "Müller Jürgen",
    "MÜLLER JÜRGEN",
    "müller jürgen",
    "JürgenMüller",
    unicodedata.normalize("NFD", "Müller Jürgen"),
    "Mueller Juergen",
    "Мюллер Юрген",
    "Jürgen Müller " + MRN,
]
NAMES = [NAME, "MÜLLER^JÜRGEN", unicodedata.normalize("NFD", NAME), "Мюллер^Юрген", "Mueller^Juergen"]


# Attributes of the profile's current table that GDCM's older list lacks, typed from the table.
EXTRA = """
PatientMotherBirthName RequestingPhysician PatientBirthName PatientAddress PatientTelephoneNumbers
MedicalAlerts Allergies CountryOfResidence RegionOfResidence ResponsibleOrganization PerformedLocation
FrameComments ReviewerName ContentCreatorName RequestedProcedureDescription
ScheduledPerformingPhysicianName PatientReligiousPreference MilitaryRank BranchOfService
""".split()


def profile_tags():
    out = [int(datadict.tag_for_keyword(kw)) for kw in EXTRA]
    for t in gdcm.Anonymizer.GetBasicApplicationLevelConfidentialityProfileAttributes():
        out.append((t.GetGroup() << 16) | t.GetElement())
    return out


def value_for(vr, n):
    text = TEXTS[n % len(TEXTS)]
    if vr == "PN":
        return NAMES[n % len(NAMES)]
    if vr == "DA":
        return "19610203"
    if vr == "TM":
        return "101112"
    if vr == "DT":
        return "19610203101112"
    if vr == "AS":
        return "063Y"
    if vr == "DS":
        return "77.31902"
    if vr in ("CS",):
        return "MUELLER"
    if vr in ("SH",):
        return text[:12]
    if vr in ("LO", "ST", "LT", "UT", "UC"):
        return text
    if vr == "UI":
        return "1.2.826.0.1.7731902.%d" % (n + 1)
    return None


def item(n):
    it = Dataset()
    it.PatientID = "OTH%d-%s" % (n, MRN[3:])
    it.IssuerOfPatientID = "Müller clinic"
    it.PatientName = NAMES[n % len(NAMES)]
    return it


def salt(ds):
    ds.SpecificCharacterSet = "ISO_IR 192"
    ds.PatientName = NAME
    ds.PatientID = MRN
    n = 0
    for tag in profile_tags():
        if tag in ds:
            continue
        vr = datadict.dictionary_VR(tag)
        if vr == "SQ":
            ds.add_new(tag, vr, Sequence([item(n)]))
        else:
            v = value_for(vr, n)
            if v is None:
                continue
            ds.add_new(tag, vr, v)
        n += 1
    ds.OtherPatientIDsSequence = Sequence([item(1), item(2)])
    block = ds.private_block(0x0011, "SALTED PLANNING", create=True)
    block.add_new(0x10, "LO", "KOWALSKI^JAROSLAW " + MRN)
    block.add_new(0x11, "LT", "Jürgen Müller, " + MRN)


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    src, out = sys.argv[1:]
    written = 0
    for d, _, names in os.walk(src):
        for name in sorted(names):
            p = os.path.join(d, name)
            try:
                ds = pydicom.dcmread(p)
            except Exception:
                continue
            salt(ds)
            dest = os.path.join(out, os.path.relpath(p, src))
            os.makedirs(os.path.dirname(dest), exist_ok=True)
            ds.save_as(dest, write_like_original=False)
            written += 1
    print(f"salted {written} file(s)")
    return 0 if written else 1


if __name__ == "__main__":
    sys.exit(main())
