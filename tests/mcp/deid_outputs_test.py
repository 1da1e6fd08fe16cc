#!/usr/bin/env python3
"""What the server's anonymize and export tools write, through the independent de-identification
check (tests/export/deid_check.py): the real qrv-mcp over raw pipes anonymizes the phantom, opens
the copy under the refusing policy and exports it; both outputs are checked against the phantom.

deid_outputs_test.py --real QRV_MCP --dev QRV_DEV"""
import argparse
import json
import os
import select
import subprocess
import sys
import tempfile
import time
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
        return self.request(rid, "tools/call", {"name": name, "arguments": arguments})["result"]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)
        self.proc.stdout.close()
        self.proc.stderr.close()


def find_dir(top, name):
    for d, subs, _ in os.walk(top):
        if name in subs:
            return os.path.join(d, name)
    return None


def phantom_calls(test, home, config_extra, calls):
    """Makes the phantom under a root, serves it (config_extra added to the configuration) and
    makes the calls in order, each of which must succeed; the phantom, the output folder and the
    results."""
    root, out = os.path.join(home, "root"), os.path.join(home, "out")
    os.makedirs(root)
    os.makedirs(out)
    phantom = os.path.join(root, "phantom")
    subprocess.run([ARGS.dev, "gen-test-data", phantom], check=True, stdout=subprocess.DEVNULL)
    # The phantom carries the time it was made; the export stamps its own time, which must not
    # fall in the same second and so look like the source's: wait for the clock's next second.
    made = int(time.time())
    while int(time.time()) <= made:
        time.sleep(0.01)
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

def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--real", required=True, help="qrv-mcp")
    p.add_argument("--dev", required=True, help="qrv-dev")
    ARGS, rest = p.parse_known_args()
    ARGS.real, ARGS.dev = os.path.abspath(ARGS.real), os.path.abspath(ARGS.dev)
    result = unittest.main(argv=[sys.argv[0], *rest], exit=False).result
    # A skip only comes from the checker's missing profile table: ctest reports it as skipped
    # (exit 77), never as a pass.
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(77 if result.skipped else 0)


if __name__ == "__main__":
    main()
