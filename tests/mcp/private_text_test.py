#!/usr/bin/env python3
"""Private elements that hold the patient's name or ID, added with pydicom to real files of other
software, through the real qrv-mcp over pipes. Under the refusing policy the dataset is refused
naming the element (its tag and its block's creator), never its value: on an anonymised copy that
otherwise opens, and on the files with their own identity. Under redact the export writes files in
which no form of the name or ID is left, with the private elements the command line's copy keeps.

private_text_test.py --real QRV_MCP --dev QRV_DEV --data REAL_DATA"""
import argparse
import json
import os
import struct
import subprocess
import sys
import tempfile
import unicodedata
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import deid_outputs_test as server  # noqa: E402  (the raw-pipe server and the folded leak check)

try:
    import pydicom
    from pydicom.dataset import Dataset
    from pydicom.sequence import Sequence
except ImportError:
    pydicom = None

ARGS = None
NAME, MRN = "Müller^Jürgen", "MRN7731902"
CREATOR = "QA SITE"
SHOWN = 'private element (0011,1010) of "QA SITE"'
# Two real sets: implicit VR (every private element of an unknown creator reads as bytes of an
# unknown kind) and explicit VR little endian (the element keeps the VR it was written with).
SETS = {
    "implicit": ("dicompyler-core-example", ["ct.0.dcm", "rtss.dcm"]),
    "explicit": ("highdicom-seg-dx/source_ct16", ["CT2_17106.dcm", "CT2_17136.dcm"]),
}
# Where the element stands: in the data set, in an item of a private or a standard sequence, or in
# an item held by the bytes of an element of an unknown kind (a private sequence written as UN).
PLACES = ("top", "private sequence", "standard sequence", "UN items")
# What it holds, and the kind it is written with.
HOLDINGS = [
    ("LO", f"{NAME} {MRN}"),
    ("SH", "MUELLER JUERGEN"),
    ("LT", unicodedata.normalize("NFD", "Jürgen Müller, seen 3x")),
    ("ST", "JürgenMüller"),
    ("UT", "record 7731902"),
    ("UN", f"{NAME} {MRN}"),
    ("PN", NAME),
]


def even(b):
    return b if len(b) % 2 == 0 else b + b" "


def implicit_item(vr, value):
    """One item in implicit VR little endian holding the creator and the element."""
    creator = even(CREATOR.encode())
    v = even(value.encode("utf-8"))
    body = (struct.pack("<HHI", 0x0011, 0x0010, len(creator)) + creator +
            struct.pack("<HHI", 0x0011, 0x1010, len(v)) + v)
    return struct.pack("<HHI", 0xFFFE, 0xE000, len(body)) + body


def salt(ds, vr, value, place):
    """Adds the private element (0011,1010) of the creator to ds at the place."""
    if place == "UN items":
        block = ds.private_block(0x0013, "QA SITE SEQ", create=True)
        block.add_new(0x01, "UN", implicit_item(vr, value))
        return
    target = ds
    if place == "private sequence":
        item = Dataset()
        ds.private_block(0x0013, "QA SITE SEQ", create=True).add_new(0x01, "SQ", Sequence([item]))
        target = item
    elif place == "standard sequence":
        if "ReferencedImageSequence" not in ds or not ds.ReferencedImageSequence:
            ds.ReferencedImageSequence = Sequence([Dataset()])
        target = ds.ReferencedImageSequence[0]
    block = target.private_block(0x0011, CREATOR, create=True)
    block.add_new(0x10, vr, value.encode("utf-8") if vr == "UN" else value)


def identified(ds):
    ds.SpecificCharacterSet = "ISO_IR 192"
    ds.PatientName = NAME
    ds.PatientID = MRN


def build(dst, setname, anonymised, salting):
    """The set's files under dst, named after the patient; anonymised by the command line first
    where asked; the last file salted with (vr, value, place) where given."""
    folder, names = SETS[setname]
    src = dst + ".source" if anonymised else dst
    os.makedirs(src)
    for n in names:
        ds = pydicom.dcmread(os.path.join(ARGS.data, folder, n))
        identified(ds)
        ds.save_as(os.path.join(src, n))
    if anonymised:
        subprocess.run([ARGS.dev, "anonymize", src, dst], check=True, stdout=subprocess.DEVNULL)
    files = sorted(os.path.join(d, n) for d, _, ns in os.walk(dst) for n in ns)
    if salting:
        ds = pydicom.dcmread(files[-1])
        salt(ds, *salting)
        ds.save_as(files[-1])


def cases():
    """(set, holding, place) over the table: each holding once per place, the sets alternating."""
    out = []
    for i, (vr, value) in enumerate(HOLDINGS):
        for j, place in enumerate(PLACES):
            setname = list(SETS)[(i + j) % len(SETS)]
            out.append((setname, (vr, value, place)))
    return out


def private_tags(path):
    ds = pydicom.dcmread(path)
    return sorted(str(e.tag) for e in ds.iterall() if e.tag.is_private)


class PrivateTextThroughTheServer(unittest.TestCase):
    def setUp(self):
        if pydicom is None:
            self.skipTest("python3-pydicom is not installed")
        if not os.path.isdir(ARGS.data):
            self.skipTest(f"the real data are missing: {ARGS.data}")

    def serve(self, home, policy, folders, each):
        """Starts the server on the folders under home/root and calls each(server, rid, folder) on
        every folder in turn, closing what opened; the server and the lines it wrote."""
        root, out = os.path.join(home, "root"), os.path.join(home, "out")
        os.makedirs(out, exist_ok=True)
        s = server.start(home, root, out, f'phi_policy = "{policy}"\n')
        try:
            for i, folder in enumerate(folders):
                each(s, 100 * (i + 1), folder)
        finally:
            s.close()
        found = [(b, line[:300]) for line in s.seen for b in server.leaks(line)]
        self.assertEqual(found, [], "a form of the name or ID in the protocol stream")
        self.assertEqual(server.leaks(s.errors), [], "a form of the name or ID on standard error")
        return out

    def test_the_refusing_policy_names_each_private_element_and_never_its_value(self):
        with tempfile.TemporaryDirectory() as home:
            root = os.path.join(home, "root")
            table = cases()
            folders = []
            for i, (setname, salting) in enumerate(table):
                for anonymised in (True, False):
                    name = f"c{i}-{'copy' if anonymised else 'own'}"
                    build(os.path.join(root, name), setname, anonymised, salting)
                    folders.append((name, anonymised, (setname, salting)))
            # The anonymised copies without any salt open: the check does not fire on them.
            for setname in SETS:
                build(os.path.join(root, f"clean-{setname}"), setname, True, None)
                folders.append((f"clean-{setname}", True, (setname, None)))
            results = {}

            def each(s, rid, entry):
                name = entry[0]
                r = s.call(rid, "open_dataset", {"path": "root1/" + name})
                results[name] = r
                if not r.get("isError"):
                    s.call(rid + 1, "close_dataset", {"dataset": r["structuredContent"]["dataset"]})

            self.serve(home, "refuse", folders, each)
            missed = []
            for name, anonymised, (setname, salting) in folders:
                r = results[name]
                with self.subTest(folder=name, set=setname, salt=salting and salting[0] + " " + salting[2]):
                    if salting is None:
                        self.assertFalse(r.get("isError"), json.dumps(r))
                        continue
                    text = r["content"][0]["text"]
                    if not r.get("isError") or SHOWN not in text:
                        missed.append(name)
                    self.assertTrue(r.get("isError"), json.dumps(r))
                    self.assertIn(SHOWN, text)
                    self.assertIn("The policy is 'refuse'", text)
            print(f"refused by name: {len(folders) - len(SETS) - len(missed)} of {len(folders) - len(SETS)}; "
                  f"clean copies opened: {len(SETS)}", file=sys.stderr)

    def test_the_redacting_export_leaves_no_form_and_keeps_what_the_command_line_keeps(self):
        with tempfile.TemporaryDirectory() as home:
            root = os.path.join(home, "root")
            table = cases()
            folders = []
            for i, (setname, salting) in enumerate(table):
                build(os.path.join(root, f"c{i}"), setname, False, salting)
                folders.append(f"c{i}")
            exported = {}

            def each(s, rid, name):
                r = s.call(rid, "open_dataset", {"path": "root1/" + name})
                self.assertFalse(r.get("isError"), json.dumps(r))
                ds = r["structuredContent"]["dataset"]
                e = s.call(rid + 1, "export", {"dataset": ds, "include_images": True, "folder": name + "-export"})
                self.assertFalse(e.get("isError"), json.dumps(e))
                exported[name] = e
                s.call(rid + 2, "close_dataset", {"dataset": ds})

            out = self.serve(home, "redact", folders, each)
            for name in folders:
                with self.subTest(folder=name):
                    written = sorted(os.path.join(d, n) for d, _, ns in os.walk(out)
                                     for n in ns if f"{os.sep}{name}-export{os.sep}" in os.path.join(d, n))
                    self.assertTrue(written, name)
                    cli = os.path.join(home, "cli", name)
                    subprocess.run([ARGS.dev, "anonymize", os.path.join(root, name), cli], check=True,
                                   stdout=subprocess.DEVNULL)
                    copies = sorted(os.path.join(d, n) for d, _, ns in os.walk(cli) for n in ns)
                    # Every byte of every file, and each file's private elements as pydicom reads them.
                    for p in written + copies:
                        with open(p, "rb") as f:
                            self.assertEqual(server.leaks(f.read()), [], p)
                    kept = sorted({t for p in written for t in private_tags(p)})
                    self.assertEqual(kept, sorted({t for p in copies for t in private_tags(p)}))


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--real", required=True, help="qrv-mcp")
    p.add_argument("--dev", required=True, help="qrv-dev")
    p.add_argument("--data", required=True, help="the real test data")
    ARGS, rest = p.parse_known_args()
    ARGS.real, ARGS.dev = os.path.abspath(ARGS.real), os.path.abspath(ARGS.dev)
    server.ARGS = ARGS
    server.run_tests(rest)


if __name__ == "__main__":
    main()
