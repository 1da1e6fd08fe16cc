#!/usr/bin/env python3
"""The real qrv-mcp under the machine's limits, over real pipes: a file-size limit is met like a
full disk (the export's error names it, nothing is left in the output folder, the server stays
up), and under a process limit of 2 to 5 as a user without privileges every tool call is
answered, run on the threads the server could start, and the server says so."""
import argparse
import json
import os
import resource
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

ARGS = None


class Server:
    def __init__(self, cmd, env, preexec=None):
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=env, preexec_fn=preexec)
        self.buf = b""

    def send(self, obj):
        self.proc.stdin.write((json.dumps(obj) + "\n").encode())
        self.proc.stdin.flush()

    def response(self, rid, timeout=120.0):
        end = time.monotonic() + timeout
        while True:
            while b"\n" not in self.buf:
                left = end - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no answer to {rid}")
                r, _, _ = select.select([self.proc.stdout], [], [], left)
                if not r:
                    continue
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                if not chunk:
                    raise EOFError("the server closed its output")
                self.buf += chunk
            raw, self.buf = self.buf.split(b"\n", 1)
            msg = json.loads(raw)
            if msg.get("id") == rid and "method" not in msg:
                return msg

    def initialize(self):
        self.send({"jsonrpc": "2.0", "id": 0, "method": "initialize",
                   "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                              "clientInfo": {"name": "limits", "version": "1"}}})
        self.response(0)
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})

    def call(self, rid, name, arguments):
        self.send({"jsonrpc": "2.0", "id": rid, "method": "tools/call",
                   "params": {"name": name, "arguments": arguments}})
        return self.response(rid)["result"]

    def finish(self, timeout=60.0):
        self.proc.stdin.close()
        self.proc.wait(timeout=timeout)
        err = self.proc.stderr.read().decode(errors="replace")
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode, err


def text_of(result):
    return result["content"][0]["text"]


class Limits(unittest.TestCase):
    def setUp(self):
        # A folder every user may read and write: the server runs as another user below.
        self.tmp = tempfile.mkdtemp(prefix="qrv_mcp_limits_")
        os.chmod(self.tmp, 0o777)
        # A copy of the program in the open folder: the build tree may be closed to other users.
        self.exe = os.path.join(self.tmp, "qrv-mcp")
        shutil.copy(ARGS.real, self.exe)
        os.chmod(self.exe, 0o755)
        self.study = os.path.join(self.tmp, "root", "study")
        subprocess.run([ARGS.dev, "gen-test-data", self.study], check=True, capture_output=True)
        self.out = os.path.join(self.tmp, "out")
        os.makedirs(self.out)
        self.config = os.path.join(self.tmp, "mcp.toml")
        with open(self.config, "w") as f:
            f.write(f'roots = ["{os.path.join(self.tmp, "root")}"]\noutput_dir = "{self.out}"\n'
                    f'phi_policy = "allow"\naudit_log = false\n')
        for d, _, files in os.walk(self.tmp):
            os.chmod(d, 0o777)
            for n in files:
                os.chmod(os.path.join(d, n), 0o777 if n == "qrv-mcp" else 0o666)
        self.env = dict(os.environ, HOME=self.tmp, XDG_DATA_HOME=os.path.join(self.tmp, "data"),
                        XDG_CONFIG_HOME=os.path.join(self.tmp, "config"))

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def leftovers(self):
        found = []
        for d, dirs, files in os.walk(self.out):
            found += [os.path.join(d, n) for n in dirs + files if ".tmp" in n]
        return found

    def test_export_under_a_file_size_limit(self):
        # The limit is set in the child only; the signal it sends is at its default there, as
        # under a shell's ulimit.
        def limited():
            resource.setrlimit(resource.RLIMIT_FSIZE, (256 << 10, 256 << 10))
        s = Server([self.exe, "--config", self.config], self.env, limited)
        s.initialize()
        opened = s.call(1, "open_dataset", {"path": "root1/study"})
        self.assertFalse(opened["isError"], opened)
        r = s.call(2, "export", {"dataset": "ds1", "folder": "e", "include_images": True})
        self.assertTrue(r["isError"], r)
        self.assertIn("File too large", text_of(r))
        self.assertTrue(text_of(r).startswith("nothing was kept under output/session/e: "), text_of(r))
        self.assertEqual(self.leftovers(), [])
        sessions = os.listdir(self.out)
        self.assertEqual(len(sessions), 1)
        self.assertEqual(os.listdir(os.path.join(self.out, sessions[0])), [])
        # The server is still up and answers the next call.
        self.assertFalse(s.call(3, "describe_session", {})["isError"])
        code, err = s.finish()
        self.assertEqual(code, 0, err)

    def test_anonymize_under_a_file_size_limit(self):
        # As the command line says it: the system's reason, not a generic input/output error.
        def limited():
            resource.setrlimit(resource.RLIMIT_FSIZE, (64 << 10, 64 << 10))
        s = Server([self.exe, "--config", self.config], self.env, limited)
        s.initialize()
        r = s.call(1, "anonymize", {"path": "root1/study", "folder": "a"})
        self.assertTrue(r["isError"], r)
        self.assertIn("File too large", text_of(r))
        self.assertNotIn("Input/output error", text_of(r))
        self.assertEqual(self.leftovers(), [])
        self.assertFalse(s.call(2, "describe_session", {})["isError"])
        code, err = s.finish()
        self.assertEqual(code, 0, err)

    def test_every_copy_is_whole_or_failed_under_an_open_file_limit(self):
        # Under a limit of open files from 12 to 32, as a user without privileges where the test
        # can make one: every answer is complete, or failed, or partial naming what it left out;
        # none passes a copy that lacks files for whole. The truth is the study as generated.
        # Under the sanitizers their runtime checks memory through a pipe of its own, which a
        # process at its limit of open files cannot make: it then reports a fault that is not there
        # (the optimised tree runs this check).
        if any(k in os.environ for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS")):
            self.skipTest("under a sanitizer, whose runtime needs descriptors of its own")
        study_files = sum(len(f) for _, _, f in os.walk(self.study))
        rows = []
        for limit in [n for n in range(12, 33) for _ in range(2)]:
            with self.subTest(limit=limit):
                shutil.rmtree(self.out)
                os.makedirs(self.out)
                os.chmod(self.out, 0o777)

                def become(limit=limit):
                    if os.geteuid() == 0:
                        uid = 62000 + os.getpid() % 3000
                        os.setgroups([])
                        os.setgid(uid)
                        os.setuid(uid)
                    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
                s = Server([self.exe, "--config", self.config], self.env, become)
                try:
                    s.initialize()
                except (EOFError, TimeoutError):
                    rows.append((limit, "the server did not start", "", ""))
                    continue
                opened = s.call(1, "open_dataset", {"path": "root1/study"})
                self.assertNotIn("was replaced", text_of(opened))
                anon = s.call(2, "anonymize", {"path": "root1/study", "folder": "a"})
                self.assertNotIn("was replaced", text_of(anon))
                if anon["isError"]:
                    anon_row = "failed"
                else:
                    got = anon["structuredContent"]
                    written = sum(len(f) for _, _, f in os.walk(os.path.join(self.out, os.listdir(self.out)[0], "a")))
                    # Whole: every file of the study written; else the answer is not a success.
                    self.assertEqual(got["left_out"], 0, got)
                    self.assertEqual(got["files"], study_files, got)
                    self.assertEqual(written, study_files, got)
                    anon_row = f"{written} of {study_files} files"
                exp_row = "not opened"
                if not opened["isError"]:
                    exp = s.call(3, "export", {"dataset": "ds1", "folder": "e", "include_images": True})
                    self.assertNotIn("was replaced", text_of(exp))
                    if exp["isError"]:
                        exp_row = "failed"
                    else:
                        got = exp["structuredContent"]
                        if got.get("partial"):
                            self.assertTrue(got["not_written"], got)
                            exp_row = f"partial, {len(got['not_written'])} left out"
                        else:
                            self.assertEqual(got["files"], 43, got)
                            exp_row = "43 files"
                code, err = s.finish()
                self.assertEqual(code, 0, err)
                rows.append((limit, "opened" if not opened["isError"] else "failed", anon_row, exp_row))
        print("\nopen files  open_dataset  anonymize  export", file=sys.stderr)
        for r in rows:
            print(f"{r[0]:>10}  {r[1]:<12}  {r[2]:<9}  {r[3]}", file=sys.stderr)

    def test_every_call_is_answered_under_a_process_limit(self):
        # The limit counts every process and thread of the user: the server runs as a user id of
        # its own that nothing else on the machine runs as, which only root can become.
        if os.geteuid() != 0:
            self.skipTest("not root: no user without privileges can be made for the server to run as")
        uid = 62000 + os.getpid() % 3000
        for limit in (2, 3, 4, 5):
            with self.subTest(limit=limit):
                shutil.rmtree(self.out)
                os.makedirs(self.out)
                os.chmod(self.out, 0o777)

                def become(limit=limit):
                    os.setgroups([])
                    os.setgid(uid)
                    os.setuid(uid)
                    resource.setrlimit(resource.RLIMIT_NPROC, (limit, limit))
                s = Server([self.exe, "--config", self.config], self.env, become)
                s.initialize()
                opened = s.call(1, "open_dataset", {"path": "root1/study"})
                self.assertFalse(opened["isError"], opened)
                dvh = s.call(2, "compute_dvh", {"dataset": "ds1"})
                self.assertFalse(dvh["isError"], dvh)
                exported = s.call(3, "export", {"dataset": "ds1", "folder": "e", "include_images": True})
                self.assertFalse(exported["isError"], exported)
                self.assertEqual(exported["structuredContent"]["files"], 43)
                code, err = s.finish()
                self.assertEqual(code, 0, err)
                self.assertNotIn("terminate called", err)
                self.assertNotIn("could not start", err)
                # Where the system left the server no thread for a call, it ran the call on its
                # own thread and said so.
                if limit <= 3:
                    self.assertIn("ran on the server's own thread", err)


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--real", required=True, help="qrv-mcp")
    p.add_argument("--dev", required=True, help="qrv-dev")
    ARGS, rest = p.parse_known_args()
    ARGS.real, ARGS.dev = os.path.abspath(ARGS.real), os.path.abspath(ARGS.dev)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
