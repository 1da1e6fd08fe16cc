#!/usr/bin/python3
"""What a de-identified copy of one object changed beyond the confidentiality profile.

kept_check.py SOURCE COPY [WORD]...

Reads both files with pydicom and walks every element at every depth. An element may differ or
be missing in the copy only when the basic application level confidentiality profile names it
(the attribute list GDCM ships for it, the current table's attributes the tests' object kinds
hold, listed in deid_check.py), when it is a person name, a date, a time, a date-time, a UID or a
private element, when it is one the writer stamps on every object it writes (its series and
instance numbers, the de-identification marks), or when it is a text whose source value holds one
of the WORDs (the patient's names and IDs, compared case-folded without spaces). Prints one line
per other element that was removed or changed and exits 1 when there is any; 77 when pydicom or
GDCM is missing.
"""
import os
import sys
import unicodedata

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "export"))
try:
    import pydicom
    import deid_check
except ImportError as e:
    print(f"SKIP: {e}")
    sys.exit(77)
except SystemExit as e:
    sys.exit(e.code)

STAMPED = {"SeriesNumber", "InstanceNumber", "PatientIdentityRemoved", "DeidentificationMethod",
           "DeidentificationMethodCodeSequence", "SpecificCharacterSet", "LongitudinalTemporalInformationModified"}
TEXT = {"LO", "SH", "ST", "LT", "UT", "UC"}
FREE = {"PN", "DA", "TM", "DT", "UI"}


def folded(s):
    return "".join(unicodedata.normalize("NFKC", str(s)).casefold().split())


def walk(ds, path, out):
    for el in ds:
        name = el.keyword or f"({el.tag.group:04x},{el.tag.element:04x})"
        p = f"{path}{name}"
        if el.VR == "SQ":
            out[p] = (el, len(el.value))
            for i, item in enumerate(el.value):
                walk(item, f"{p}[{i}].", out)
        elif el.tag != 0x7FE00010:
            out[p] = (el, el.value)


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    profile = deid_check.profile_tags()
    words = [folded(w) for w in sys.argv[3:] if len(folded(w)) >= 2]
    a, b = {}, {}
    walk(pydicom.dcmread(sys.argv[1], force=True), "", a)
    walk(pydicom.dcmread(sys.argv[2], force=True), "", b)
    found = []
    for p, (el, value) in a.items():
        if el.tag.is_private or el.VR in FREE or int(el.tag) in profile or el.keyword in STAMPED:
            continue
        if el.VR in TEXT and any(w in folded(value) for w in words):
            continue
        if p not in b:
            found.append(f"removed {p}")
        elif b[p][1] != value:
            found.append(f"changed {p}: {value!r} -> {b[p][1]!r}")
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
