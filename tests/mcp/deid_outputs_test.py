#!/usr/bin/env python3
"""What the server's anonymize and export tools write, through the independent de-identification
check (tests/export/deid_check.py): the real qrv-mcp over raw pipes anonymizes the phantom, opens
the copy under the refusing policy and exports it; both outputs are checked against the phantom.

deid_outputs_test.py --real QRV_MCP --dev QRV_DEV"""
import argparse
import glob
import json
import os
import select
import subprocess
import sys
import tempfile
import time
import unicodedata
import unittest

ARGS = None
HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "..", "export", "deid_check.py")


class Server:
    def __init__(self, exe, home, config):
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_CONFIG_HOME=os.path.join(home, "config"))
        self.proc = subprocess.Popen([exe, "--config", config], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
        self.buf = b""
        self.seen = []  # every line the server wrote
        self.errors = b""

    def line(self, timeout):
        end = time.monotonic() + timeout
        while b"\n" not in self.buf:
            left = end - time.monotonic()
            if left <= 0:
                raise TimeoutError("no line from the server")
            r, _, _ = select.select([self.proc.stdout], [], [], left)
            if r:
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                if not chunk:
                    raise EOFError("the server closed its output")
                self.buf += chunk
        raw, self.buf = self.buf.split(b"\n", 1)
        self.seen.append(raw)
        return json.loads(raw)

    def request(self, rid, method, params, timeout=120.0):
        self.proc.stdin.write((json.dumps({"jsonrpc": "2.0", "id": rid, "method": method, "params": params}) +
                               "\n").encode())
        self.proc.stdin.flush()
        while True:
            msg = self.line(timeout)
            if msg.get("id") == rid and "method" not in msg:
                return msg

    def call(self, rid, name, arguments):
        # With a progress token, so that the progress messages are written and checked too.
        return self.request(rid, "tools/call", {"name": name, "arguments": arguments,
                                                "_meta": {"progressToken": rid}})["result"]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)
        self.errors = self.proc.stderr.read()
        self.proc.stdout.close()
        self.proc.stderr.close()


def find_dir(top, name):
    for d, subs, _ in os.walk(top):
        if name in subs:
            return os.path.join(d, name)
    return None


def start(home, root, out, config_extra):
    config = os.path.join(home, "mcp.toml")
    with open(config, "w") as f:
        f.write(f"roots = [{json.dumps(root)}]\noutput_dir = {json.dumps(out)}\n{config_extra}")
    s = Server(ARGS.real, home, config)
    s.request(0, "initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                "clientInfo": {"name": "raw", "version": "1"}})
    s.proc.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
    s.proc.stdin.flush()
    return s


# Gives every time and date-time of the files below argv[1] (at every depth) a fraction of a second.
APART = """
import os, sys
try:
    import pydicom
except ImportError:
    print("SKIP: python3-pydicom is not installed")
    sys.exit(77)

def apart(v):
    v = str(v).strip()
    return v if not v or "." in v or "+" in v or "-" in v else v + ".250000"

def walk(ds):
    for el in ds:
        if el.VR == "SQ":
            for item in el.value or []:
                walk(item)
        elif el.VR in ("TM", "DT") and el.value:
            if isinstance(el.value, (list, pydicom.multival.MultiValue)):
                el.value = [apart(v) for v in el.value]
            else:
                el.value = apart(el.value)

changed = 0
for d, _, names in os.walk(sys.argv[1]):
    for n in names:
        p = os.path.join(d, n)
        ds = pydicom.dcmread(p)
        walk(ds)
        ds.save_as(p)
        changed += 1
sys.exit(0 if changed else 1)
"""


def whole_seconds_apart(test, folder):
    """Gives every time and date-time the files below `folder` hold a fraction of a second. What a
    run stamps itself (the time it writes a file) is to the whole second, so none of its stamps
    can equal a value of the source, whenever it runs."""
    r = subprocess.run(["/usr/bin/python3", "-c", APART, folder], capture_output=True, text=True)
    if r.returncode == 77:
        test.skipTest(r.stdout.strip())
    test.assertEqual(r.returncode, 0, r.stdout + r.stderr)


def phantom_calls(test, home, config_extra, calls):
    """Makes the phantom under a root, serves it (config_extra added to the configuration) and
    makes the calls in order, each of which must succeed; the phantom, the output folder and the
    results."""
    root, out = os.path.join(home, "root"), os.path.join(home, "out")
    os.makedirs(root)
    os.makedirs(out)
    phantom = os.path.join(root, "phantom")
    subprocess.run([ARGS.dev, "gen-test-data", phantom], check=True, stdout=subprocess.DEVNULL)
    # The phantom carries the time it was made, and the export stamps its own: apart by a fraction
    # of a second, they never look alike, even in the same second.
    whole_seconds_apart(test, phantom)
    config = os.path.join(home, "mcp.toml")
    with open(config, "w") as f:
        f.write(f"roots = [{json.dumps(root)}]\noutput_dir = {json.dumps(out)}\n{config_extra}")
    s = Server(ARGS.real, home, config)
    results = []
    try:
        s.request(0, "initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                    "clientInfo": {"name": "raw", "version": "1"}})
        s.proc.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
        s.proc.stdin.flush()
        for rid, (name, arguments) in enumerate(calls, start=1):
            r = s.call(rid, name, arguments)
            test.assertFalse(r.get("isError"), json.dumps(r))
            results.append(r)
    finally:
        s.close()
    return phantom, out, results


class DeidentifiedOutputs(unittest.TestCase):
    def check(self, phantom, folder, extra=()):
        r = subprocess.run(["/usr/bin/python3", CHECK, phantom, folder, *extra], capture_output=True, text=True)
        if r.returncode == 77:
            self.skipTest(r.stdout.strip())
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn(" 0 finding(s)", r.stdout)

    def test_anonymize_and_export_of_the_copy_pass_the_check(self):
        with tempfile.TemporaryDirectory() as home:
            phantom, out, _ = phantom_calls(self, home, "", [
                ("anonymize", {"path": "root1/phantom"}),
                ("open_dataset", {"path": "output/session/anonymized"}),
                ("export", {"dataset": "ds1", "include_images": True})])
            for name in ("anonymized", "ds1-export"):
                with self.subTest(name):
                    folder = find_dir(out, name)
                    self.assertIsNotNone(folder, name)
                    # The export writes its own Patient Sex "O", which the phantom happens to hold.
                    self.check(phantom, folder, ["--allow", "PatientSex=O"] if name == "ds1-export" else [])

    def test_export_under_the_redacting_policy_passes_the_check_dates_included(self):
        with tempfile.TemporaryDirectory() as home:
            phantom, out, results = phantom_calls(self, home, 'phi_policy = "redact"\n', [
                ("open_dataset", {"path": "root1/phantom"}),
                ("export", {"dataset": "ds1", "include_images": True, "uid_mode": "new"})])
            self.assertIn("kept", results[1]["structuredContent"])
            folder = find_dir(out, "ds1-export")
            self.assertIsNotNone(folder)
            self.check(phantom, folder, ["--allow", "PatientSex=O"])


SALT = os.path.join(HERE, "..", "export", "salt_identity.py")
# The salted name and IDs in every form salt_identity.py writes them, folded as they are compared:
# composed, case-folded; the umlauts written out and left off; Cyrillic; the MRN's digits (a UID
# that carries them); the private element's other patient.
BANNED = ["müller", "jürgen", "mueller", "juergen", "muller", "jurgen", "мюллер", "юрген", "7731902",
          "kowalski", "jaroslaw"]


def folded(raw):
    return unicodedata.normalize("NFC", raw.decode("utf-8", errors="ignore")).casefold()


def leaks(raw):
    text = folded(raw)
    return [b for b in BANNED if b in text]


class SaltedThroughTheServer(unittest.TestCase):
    """A study holding the patient's name and ID in every attribute of an independent table of the
    de-identification profile (salt_identity.py), through the server's refusing gate, its
    anonymize and its export under redact: no form of a value in any file written, result, error,
    progress message, warning, the server's error stream or the audit log."""

    def test_no_form_of_the_name_leaves_the_server(self):
        with tempfile.TemporaryDirectory() as home:
            root, out = os.path.join(home, "root"), os.path.join(home, "out")
            os.makedirs(root)
            os.makedirs(out)
            phantom = os.path.join(home, "phantom")
            subprocess.run([ARGS.dev, "gen-test-data", phantom], check=True, stdout=subprocess.DEVNULL)
            # The folder named after the patient in a spelling the files do not hold (Cyrillic
            # capitals; the files hold "Мюллер"): only the rule's case folding finds it.
            folder_name = "МЮЛЛЕР_J"
            salted = os.path.join(root, folder_name)
            r = subprocess.run(["/usr/bin/python3", SALT, phantom, salted], capture_output=True, text=True)
            if r.returncode == 77:
                self.skipTest(r.stdout.strip())
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            # The times the phantom was made at and those salted in, which an export's own stamps
            # (of the same second, or of the salted time of day) must not look like.
            whole_seconds_apart(self, salted)
            servers = []
            # The refusing gate: the salted study is refused; its anonymized copy opens and exports.
            s = start(home, root, out, "")
            servers.append(s)
            try:
                refused = s.call(1, "open_dataset", {"path": "root1/" + folder_name})
                self.assertTrue(refused.get("isError"), json.dumps(refused))
                for rid, (name, arguments) in enumerate([
                        ("anonymize", {"path": "root1/" + folder_name}),
                        ("open_dataset", {"path": "output/session/anonymized"}),
                        ("list_structures", {"dataset": "ds1"}),
                        ("export", {"dataset": "ds1", "include_images": True, "folder": "refuse-export"})],
                        start=2):
                    res = s.call(rid, name, arguments)
                    self.assertFalse(res.get("isError"), json.dumps(res))
            finally:
                s.close()
            # The redacting policy: the salted study opens redacted and exports with kept and new UIDs.
            s = start(home, root, out, 'phi_policy = "redact"\n')
            servers.append(s)
            try:
                for rid, (name, arguments) in enumerate([
                        ("open_dataset", {"path": "root1/" + folder_name}),
                        ("describe_dataset", {"dataset": "ds1"}),
                        ("list_structures", {"dataset": "ds1"}),
                        ("export", {"dataset": "ds1", "include_images": True, "folder": "keep-export"}),
                        ("export", {"dataset": "ds1", "include_images": True, "uid_mode": "new",
                                    "folder": "new-export"}),
                        ("open_dataset", {"path": "root1/" + folder_name + "/no such"})], start=1):
                    res = s.call(rid, name, arguments)
                    if name == "open_dataset" and rid > 1:
                        self.assertTrue(res.get("isError"), json.dumps(res))
                        continue
                    self.assertFalse(res.get("isError"), json.dumps(res))
                    if rid == 4:
                        kept = res["structuredContent"]
                        self.assertGreater(kept["uids_renewed_for_identifiers"], 0, json.dumps(kept))
            finally:
                s.close()

            for i, srv in enumerate(servers):
                with self.subTest(server=i, channel="replies, progress and errors"):
                    found = [(b, line[:300]) for line in srv.seen for b in leaks(line)]
                    self.assertEqual(found, [])
                with self.subTest(server=i, channel="standard error"):
                    self.assertEqual(leaks(srv.errors), [])
            logs = glob.glob(os.path.join(home, "data", "Quorvia", "mcp", "audit-*.log"))
            self.assertTrue(logs, "no audit log")
            for log in logs:
                with self.subTest(channel=os.path.basename(log)):
                    with open(log, "rb") as f:
                        self.assertEqual(leaks(f.read()), [])
            # Every file written, byte by byte, and its path.
            written = 0
            for d, _, names in os.walk(out):
                for n in names:
                    p = os.path.join(d, n)
                    written += 1
                    with self.subTest(file=os.path.relpath(p, out)):
                        self.assertEqual(leaks(os.path.relpath(p, out).encode()), [])
                        with open(p, "rb") as f:
                            self.assertEqual(leaks(f.read()), [])
            self.assertGreater(written, 40)
            # And the independent check of the profile, where the UIDs are renewed.
            for name in ("anonymized", "refuse-export", "new-export"):
                with self.subTest(check=name):
                    folder = find_dir(out, name)
                    self.assertIsNotNone(folder, name)
                    r = subprocess.run(["/usr/bin/python3", CHECK, salted, folder, "--allow", "PatientSex=O"],
                                       capture_output=True, text=True)
                    if r.returncode == 77:
                        self.skipTest(r.stdout.strip())
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--real", required=True, help="qrv-mcp")
    p.add_argument("--dev", required=True, help="qrv-dev")
    ARGS, rest = p.parse_known_args()
    ARGS.real, ARGS.dev = os.path.abspath(ARGS.real), os.path.abspath(ARGS.dev)
    run_tests(rest)


def run_tests(rest):
    """Runs the module's tests and exits: 1 on a failure, 77 when any was skipped (a missing
    checker, pydicom or data), which ctest reports as skipped, never as a pass."""
    result = unittest.main(module="__main__", argv=[sys.argv[0], *rest], exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(77 if result.skipped else 0)


if __name__ == "__main__":
    main()
