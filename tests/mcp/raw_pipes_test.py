#!/usr/bin/env python3
"""The MCP server over real pipes, byte for byte: what standard output carries, ids, latency
while a tool runs, the end of input, the documentation files beside the program, the audit log.

Runs the test server (the protocol side over a table of test tools) and the real qrv-mcp."""
import argparse
import glob
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

ARGS = None


def env_with(tmp):
    env = dict(os.environ)
    env["XDG_DATA_HOME"] = os.path.join(tmp, "data")
    env["XDG_CONFIG_HOME"] = os.path.join(tmp, "config")
    env["HOME"] = tmp
    return env


class Server:
    def __init__(self, exe, tmp, args=()):
        self.proc = subprocess.Popen([exe, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env_with(tmp))
        self.buf = b""
        self.raw_lines = []

    def send(self, obj):
        self.proc.stdin.write((json.dumps(obj) + "\n").encode())
        self.proc.stdin.flush()

    def send_raw(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def line(self, timeout=10.0):
        end = time.monotonic() + timeout
        while b"\n" not in self.buf:
            left = end - time.monotonic()
            if left <= 0:
                raise TimeoutError("no line from the server")
            r, _, _ = select.select([self.proc.stdout], [], [], left)
            if not r:
                continue
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                raise EOFError("the server closed its output")
            self.buf += chunk
        raw, self.buf = self.buf.split(b"\n", 1)
        self.raw_lines.append(raw)
        return raw

    def response(self, rid, timeout=10.0):
        while True:
            raw = self.line(timeout)
            msg = json.loads(raw)
            if msg.get("id") == rid and "method" not in msg:
                return raw, msg

    def request(self, rid, method, params=None):
        m = {"jsonrpc": "2.0", "id": rid, "method": method}
        if params is not None:
            m["params"] = params
        self.send(m)

    def initialize(self):
        self.request(0, "initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                       "clientInfo": {"name": "raw", "version": "1"}})
        self.response(0)
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})

    def call(self, rid, name, arguments=None, meta=None):
        params = {"name": name}
        if arguments is not None:
            params["arguments"] = arguments
        if meta is not None:
            params["_meta"] = meta
        self.request(rid, "tools/call", params)
        return self.response(rid)[1]

    def finish(self, timeout=10.0):
        self.proc.stdin.close()
        t0 = time.monotonic()
        self.proc.wait(timeout=timeout)
        rest = self.proc.stdout.read()
        err = self.proc.stderr.read()
        self.proc.stdout.close()
        self.proc.stderr.close()
        for raw in (self.buf + rest).split(b"\n"):
            if raw:
                self.raw_lines.append(raw)
        return self.proc.returncode, err.decode(errors="replace"), time.monotonic() - t0


def check_protocol_lines(case, lines):
    for raw in lines:
        msg = json.loads(raw.decode("utf-8"))  # one JSON value per line, valid UTF-8
        case.assertIsInstance(msg, dict)
        case.assertEqual(msg.get("jsonrpc"), "2.0", raw)
        case.assertTrue(("id" in msg) != ("method" in msg) or "method" in msg, raw)


class RawPipes(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qrv_mcp_raw_")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_empty_input_fails_the_handshake(self):
        s = Server(ARGS.fake, self.tmp)
        code, err, _ = s.finish()
        self.assertEqual(code, 1)
        self.assertEqual(err, "qrv-mcp: MCP handshake failed: connection closed: initialize request\n")
        self.assertEqual(s.raw_lines, [])

    def test_requests_before_initialize_are_refused_and_the_handshake_follows(self):
        # Byte for byte on the real server: each request is refused with its own id, a notification
        # gets nothing, and the session that follows serves a tool call.
        s = Server(ARGS.real, self.tmp)
        refused = '{"code":-32600,"message":"the session is not initialized yet: send initialize first"}'
        for rid, method, params in ((1, "tools/list", None), ("t", "tools/call", {"name": "describe_session"}),
                                    (3, "prompts/list", None)):
            s.request(rid, method, params)
            s.send({"jsonrpc": "2.0", "method": "notifications/progress", "params": {}})
            self.assertEqual(s.line(), ('{"error":%s,"id":%s,"jsonrpc":"2.0"}' % (refused, json.dumps(rid))).encode())
        s.initialize()
        r = s.call(4, "describe_session", {})
        self.assertFalse(r["result"]["isError"], r)
        code, err, _ = s.finish()
        self.assertEqual(code, 0)
        self.assertNotIn("handshake", err)

    def test_a_plain_call_is_a_job_that_cancel_job_reaches_and_busy_is_its_own_kind(self):
        s = Server(ARGS.fake, self.tmp)
        s.initialize()
        s.request(1, "tools/call", {"name": "slow", "arguments": {"ms": 60000, "steps": 600},
                                    "_meta": {"progressToken": 7}})
        for _ in range(1000):
            jobs = s.call(2, "list_jobs")["result"]["structuredContent"]["jobs"]
            if jobs and jobs[0]["message"].startswith("step"):
                break
            time.sleep(0.005)
        self.assertEqual([(j["job"], j["tool"], j["state"]) for j in jobs], [("job1", "slow", "running")])
        busy = s.call(3, "echo", {})["result"]
        self.assertEqual((busy["isError"], busy["_meta"]), (True, {"kind": "busy"}))
        s.request(4, "tools/call", {"name": "cancel_job", "arguments": {"job": "job1"}})
        answers = {}
        while len(answers) < 2:
            msg = json.loads(s.line())
            if "method" not in msg:
                answers[msg["id"]] = msg["result"]
        self.assertEqual(answers[4]["structuredContent"], {"cancel_requested": True, "job": "job1"})
        self.assertEqual((answers[1]["isError"], answers[1]["content"][0]["text"]), (True, "cancelled"))
        jobs = s.call(5, "list_jobs")["result"]["structuredContent"]["jobs"]
        self.assertEqual([(j["job"], j["state"]) for j in jobs], [("job1", "cancelled")])
        self.assertEqual(s.call(6, "job_result", {"job": "job1"})["result"]["content"][0]["text"], "cancelled")
        code, err, _ = s.finish()
        self.assertEqual((code, err), (0, ""))
        check_protocol_lines(self, s.raw_lines)

    def test_ids_come_back_exactly_and_every_line_is_one_message(self):
        s = Server(ARGS.fake, self.tmp)
        s.initialize()
        s.send_raw(b'{"jsonrpc":"2.0","id":"abc","method":"ping"}\n')
        self.assertEqual(s.response("abc")[0], b'{"id":"abc","jsonrpc":"2.0","result":{}}')
        s.send_raw(b'{"jsonrpc":"2.0","id":9007199254740993,"method":"ping"}\n')
        raw = s.line()
        self.assertEqual(raw, b'{"id":9007199254740993,"jsonrpc":"2.0","result":{}}')
        # Not JSON, not UTF-8, a number out of range: parse errors with id null, and the session goes on.
        for bad in (b"{oops\n", b'{"jsonrpc":"2.0","id":1,"method":"p\xff"}\n',
                    b'{"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":1e400}}\n'):
            s.send_raw(bad)
            msg = json.loads(s.line())
            self.assertEqual((msg["id"], msg["error"]["code"]), (None, -32700), bad)
        # A line longer than the server keeps (64 MiB) is refused whole, without holding it.
        s.send_raw(b'{"jsonrpc":"2.0","id":7,"method":"ping","params":{"x":"' + b"a" * (70 << 20) + b'"}}\n')
        self.assertEqual(json.loads(s.line())["error"], {"code": -32700, "message": "parse error: the line is too long"})
        # A lone surrogate escape is no text either.
        s.send_raw(b'{"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"echo","arguments":{"t":"\\udcff"}}}\n')
        self.assertEqual(json.loads(s.line())["error"]["code"], -32700)
        self.assertEqual(s.call(6, "echo", {"t": "\u00e9"})["result"]["structuredContent"], {"args": {"t": "\u00e9"}})
        code, err, took = s.finish()
        self.assertEqual((code, err), (0, ""))
        check_protocol_lines(self, s.raw_lines)

    def test_pings_and_list_jobs_stay_fast_while_a_tool_runs(self):
        s = Server(ARGS.fake, self.tmp)
        s.initialize()
        s.request(1, "tools/call", {"name": "slow", "arguments": {"ms": 8000, "steps": 400},
                                    "_meta": {"progressToken": 5}})
        time.sleep(0.3)
        # The worker thread carries the tool's name.
        names = []
        for comm in glob.glob(f"/proc/{s.proc.pid}/task/*/comm"):
            with open(comm) as f:
                names.append(f.read().strip())
        self.assertIn("qrv-mcp slow", names)
        times = []
        for i in range(200):
            t0 = time.monotonic()
            s.request(1000 + i, "ping")
            s.response(1000 + i)
            times.append(time.monotonic() - t0)
            if i % 20 == 0:
                t0 = time.monotonic()
                s.request(5000 + i, "tools/call", {"name": "list_jobs"})
                s.response(5000 + i)
                times.append(time.monotonic() - t0)
        times.sort()
        p99 = times[int(len(times) * 0.99) - 1]
        print(f"ping round trip during a tool run: median {times[len(times) // 2] * 1e3:.2f} ms, "
              f"p99 {p99 * 1e3:.2f} ms", file=sys.stderr)
        # A ping held behind the tool would wait for its eight seconds; the bounds leave a loaded
        # machine its stalls of a few hundred milliseconds.
        self.assertLess(times[len(times) // 2], 0.010)
        self.assertLess(p99, 0.500)
        # The running call has been sending progress; cancel it.
        time.sleep(1.2)
        s.send({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": 1}})
        # A cancelled request gets no answer: the next one is the ping's.
        s.request(6000, "ping")
        s.response(6000)
        self.assertFalse(any(json.loads(r).get("id") == 1 for r in s.raw_lines if b'"method"' not in r))
        progress = [json.loads(r) for r in s.raw_lines if b"notifications/progress" in r]
        self.assertGreater(len(progress), 3)
        values = [p["params"]["progress"] for p in progress]
        self.assertTrue(all(b > a for a, b in zip(values, values[1:])), values)
        code, err, _ = s.finish()
        self.assertEqual((code, err), (0, ""))
        check_protocol_lines(self, s.raw_lines)

    def test_end_of_input_while_a_job_runs_ends_at_once(self):
        s = Server(ARGS.fake, self.tmp)
        s.initialize()
        r = s.call(1, "slow_async", {"ms": 60000})
        self.assertEqual(r["result"]["structuredContent"]["job"], "job1")
        time.sleep(0.2)
        code, err, took = s.finish()
        self.assertEqual((code, err), (0, ""))
        self.assertLess(took, 2.0)

    def test_requests_read_before_the_end_are_answered(self):
        s = Server(ARGS.fake, self.tmp)
        s.send_raw(b'{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05"}}\n'
                   b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n'
                   b'{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"a":1}}}\n'
                   b'{"jsonrpc":"2.0","id":2,"method":"ping"}\n')
        code, err, _ = s.finish()
        self.assertEqual((code, err), (0, ""))
        ids = sorted(json.loads(r)["id"] for r in s.raw_lines)
        self.assertEqual(ids, [0, 1, 2])

    def test_audit_lines_in_the_data_folder_and_none_when_off(self):
        s = Server(ARGS.fake, self.tmp)
        s.initialize()
        s.call(1, "fail", {"text": ("x" * 98 + "\r\n") * 5})
        s.call(2, "list_jobs")
        s.call(3, "echo_async", {})
        time.sleep(0.3)
        s.call(4, "cancel_job", {"job": "job1"})
        s.call(5, "job_result", {"job": "job1"})
        self.assertEqual(s.finish()[0], 0)
        logs = glob.glob(os.path.join(self.tmp, "data", "Quorvia", "mcp", "audit-*.log"))
        self.assertEqual(len(logs), 1)
        with open(logs[0], encoding="utf-8") as f:
            lines = f.read().split("\n")
        self.assertEqual(lines[-1], "")
        lines = lines[:-1]
        self.assertEqual(len(lines), 3, lines)
        words = [l.split(" ", 4) for l in lines]
        self.assertEqual([w[1] for w in words], ["fail", "echo", "cancel_job"])
        self.assertEqual(len(words[0][4]), 400)
        self.assertEqual(lines[2].split(" ", 1)[1], "cancel_job 0ms ok job1")

        off = os.path.join(self.tmp, "off")
        os.makedirs(off)
        s = Server(ARGS.fake, off, ["--no-audit"])
        s.initialize()
        s.call(1, "echo", {})
        self.assertEqual(s.finish()[0], 0)
        self.assertFalse(os.path.exists(os.path.join(off, "data")))

    def test_documentation_files_beside_the_program_win_unless_not_utf8(self):
        bindir = os.path.join(self.tmp, "bin")
        os.makedirs(os.path.join(bindir, "docs"))
        exe = os.path.join(bindir, "server")
        shutil.copy(ARGS.fake, exe)

        def read_dvh():
            s = Server(exe, self.tmp)
            s.initialize()
            s.request(1, "resources/read", {"uri": "qrv://docs/dvh"})
            text = s.response(1)[1]["result"]["contents"][0]["text"]
            s.finish()
            return text

        self.assertTrue(read_dvh().startswith("# Dose-volume histograms\n"))
        with open(os.path.join(bindir, "dvh.md"), "w") as f:
            f.write("beside")
        self.assertEqual(read_dvh(), "beside")
        with open(os.path.join(bindir, "docs", "dvh.md"), "w") as f:
            f.write("in docs")
        self.assertEqual(read_dvh(), "in docs")
        with open(os.path.join(bindir, "docs", "dvh.md"), "wb") as f:
            f.write(b"bad \xff")
        self.assertEqual(read_dvh(), "beside")


class RealProgram(unittest.TestCase):
    """The real qrv-mcp's command line, start-up lines and end."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qrv_mcp_real_")
        self.default_config = os.path.join(self.tmp, "config", "Quorvia", "mcp.toml")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_real(self, args, stdin=b""):
        p = subprocess.run([ARGS.real, *args], input=stdin, capture_output=True, env=env_with(self.tmp),
                           cwd=self.tmp, timeout=30)
        return p.returncode, p.stdout, p.stderr.decode(errors="replace")

    def summary(self, roots=0, policy="refuse", output="not configured", device="auto", downloads="off"):
        version = subprocess.run([ARGS.real, "--check"], capture_output=True, env=env_with(self.tmp),
                                 cwd=self.tmp).stderr.decode().split(":")[0]
        return (f"{version}: {roots} root(s), output {output}, PHI policy '{policy}', device {device}, "
                f"downloads {downloads}\n")

    def warning(self, path):
        return f"qrv-mcp: no roots in {path}; no workspace can be opened until some are configured\n"

    def test_command_line(self):
        usage = "usage: qrv-mcp [--config PATH] [--check]\n"
        for args in (["--help"], ["-h"], ["--version"], ["x"], [""], ["--config"], ["--config=a.toml"],
                     ["--check", "extra"]):
            self.assertEqual(self.run_real(args), (2, b"", usage), args)
        code, out, err = self.run_real(["--check", "--check"])
        self.assertEqual((code, out), (0, b""))
        self.assertRegex(err, r"^qrv-mcp \d+\.\d+\.\d+: 0 root\(s\), output not configured, PHI policy "
                              r"'refuse', device auto, downloads off\n")
        self.assertEqual(err, self.summary() + self.warning(self.default_config))
        # --config takes the next word whatever it is: a file named "--check", then served.
        code, out, err = self.run_real(["--config", "--check"])
        self.assertEqual((code, out), (1, b""))
        self.assertEqual(err, self.summary() + self.warning("--check") +
                         "qrv-mcp: MCP handshake failed: connection closed: initialize request\n")
        bad = os.path.join(self.tmp, "bad.toml")
        with open(bad, "w") as f:
            f.write("max_open_datasets = 0\n")
        self.assertEqual(self.run_real(["--config", bad, "--check"]),
                         (1, b"", f"qrv-mcp: {bad}: max_open_datasets must be at least 1\n"))
        good = os.path.join(self.tmp, "good.toml")
        with open(good, "w") as f:
            f.write(f'roots = ["{self.tmp}", "/nowhere"]\noutput_dir = "/not/yet"\nphi_policy = "redact"\n'
                    f'device = "cpu"\nallow_model_download = true\n')
        self.assertEqual(self.run_real(["--config", "a.toml", "--config", good, "--check"]),
                         (0, b"", self.summary(2, "redact", "configured", "cpu", "allowed")))

    def test_session_end_and_ids(self):
        code, out, err = self.run_real([])
        self.assertEqual((code, out), (1, b""))
        self.assertTrue(err.endswith("qrv-mcp: MCP handshake failed: connection closed: initialize request\n"))
        s = Server(ARGS.real, self.tmp)
        s.initialize()
        s.send_raw(b'{"jsonrpc":"2.0","id":9007199254740993,"method":"ping"}\n')
        self.assertEqual(s.line(), b'{"id":9007199254740993,"jsonrpc":"2.0","result":{}}')
        r = s.call("abc", "describe_session", {})
        self.assertFalse(r["result"]["isError"])
        self.assertEqual(s.call(2, "cancel_job", {"job": 3})["error"]["code"], -32602)
        # A quick tool runs as a job through its _async name, though the list shows no twin for it.
        self.assertEqual(s.call(3, "describe_session_async", {})["result"]["structuredContent"]["job"], "job1")
        for _ in range(500):
            r = s.call(4, "job_result", {"job": "job1"})["result"]
            if not r["isError"]:
                break
            time.sleep(0.01)
        self.assertFalse(r["isError"], r)
        s.request(5, "tools/call", {"name": "_async"})
        self.assertEqual(s.response(5)[1]["error"], {"code": -32602, "message": "unknown tool '_async'"})
        code, err, took = s.finish()
        self.assertEqual(code, 0)
        self.assertEqual(err, self.summary() + self.warning(self.default_config))
        self.assertLess(took, 2.0)
        check_protocol_lines(self, s.raw_lines)


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--fake", required=True, help="the test server")
    p.add_argument("--real", required=True, help="qrv-mcp")
    ARGS, rest = p.parse_known_args()
    ARGS.fake, ARGS.real = os.path.abspath(ARGS.fake), os.path.abspath(ARGS.real)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
