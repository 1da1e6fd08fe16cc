#!/usr/bin/env python3
"""clang-tidy over the units of a compile database, with a result cache.

tidy.py DB_DIR FILE_REGEX: runs clang-tidy-19 on every unit of DB_DIR/compile_commands.json whose
file matches FILE_REGEX and prints what it reported (the caller reads the findings from it).

A unit's findings depend only on what the compiler sees of it, on the checks' configuration and on
clang-tidy itself, so they are stored under a key made of the unit's preprocessed source
(clang++ -E -C with the unit's own flags: comments and line markers included, the checkout's path
taken out so that another clone of the same sources finds them), the flags, clang-tidy's effective
configuration for the file (--dump-config) and its version. A run over unchanged sources then
only preprocesses; a change to a header re-checks exactly the units that include it. The cache
lives in $XDG_CACHE_HOME/quorvia-tidy (~/.cache when unset) and is held to a few thousand entries,
the least recently used going first.

QRV_JOBS sets how many units are checked at a time; when QRV_TIDY_JOBS_FILE names a file, a
number written into it later changes that width while the run goes on (a run started beside other
work at a few jobs can be widened once that work ends).
"""

import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

TIDY = "clang-tidy-19"
ROOT_TOKEN = "@QRV_ROOT@"
MAX_ENTRIES = 4000
MAX_BYTES = 256 << 20
# Bumped when what a key covers or what an entry holds changes.
FORMAT = "2"


def cache_dir():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "quorvia-tidy")


def unit_args(entry):
    if "arguments" in entry:
        return list(entry["arguments"])
    return shlex.split(entry["command"])


def preprocess_args(args):
    """The unit's compile command turned into one that writes the preprocessed source to stdout."""
    out = []
    skip = False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a in ("-c", "-MD", "-MMD") or a.startswith("-o"):
            continue
        out.append(a)
    # Comments kept (-C): a NOLINT in one changes what clang-tidy reports.
    return out + ["-E", "-C", "-o", "-"]


def jobs_now(default):
    path = os.environ.get("QRV_TIDY_JOBS_FILE")
    if path:
        try:
            with open(path, encoding="utf-8") as f:
                n = int(f.read().strip())
            if n > 0:
                return n
        except (OSError, ValueError):
            pass
    return default


class Cache:
    def __init__(self, path):
        self.path = path
        self.ok = True
        try:
            os.makedirs(path, exist_ok=True)
        except OSError as e:
            print(f"tidy: no result cache ({e})", file=sys.stderr)
            self.ok = False

    def get(self, key):
        if not self.ok:
            return None
        p = os.path.join(self.path, key)
        try:
            with open(p, encoding="utf-8") as f:
                text = f.read()
            os.utime(p)  # recently used
            return text
        except (OSError, UnicodeDecodeError):
            return None

    def put(self, key, text):
        if not self.ok:
            return
        try:
            fd, tmp = tempfile.mkstemp(dir=self.path, prefix=".tmp-")
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                f.write(text)
            os.replace(tmp, os.path.join(self.path, key))  # never a half-written entry
        except OSError:
            pass

    def trim(self):
        if not self.ok:
            return
        entries = []
        try:
            with os.scandir(self.path) as it:
                for e in it:
                    try:
                        if e.is_file(follow_symlinks=False):
                            st = e.stat(follow_symlinks=False)
                            # A temporary file older than a day was left by a run that was stopped.
                            if e.name.startswith(".tmp-"):
                                if st.st_mtime < time.time() - 86400:
                                    os.unlink(e.path)
                                continue
                            entries.append((st.st_mtime, st.st_size, e.path))
                    except OSError:
                        pass
        except OSError:
            return
        entries.sort(reverse=True)
        kept = total = 0
        for _, size, path in entries:
            kept += 1
            total += size
            if kept > MAX_ENTRIES or total > MAX_BYTES:
                try:
                    os.unlink(path)
                except OSError:
                    pass


def main():
    if len(sys.argv) != 3:
        print("usage: tidy.py DB_DIR FILE_REGEX", file=sys.stderr)
        return 2
    db_dir, pattern = sys.argv[1], re.compile(sys.argv[2])
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    with open(os.path.join(db_dir, "compile_commands.json"), encoding="utf-8") as f:
        db = json.load(f)
    units = {}
    for e in db:
        path = os.path.normpath(os.path.join(e["directory"], e["file"]))
        # A source built by two targets is checked under each of its commands (as clang-tidy -p does).
        if pattern.search(path):
            units.setdefault(path, []).append(e)
    version = subprocess.run([TIDY, "--version"], capture_output=True, text=True, check=True).stdout
    cache = Cache(cache_dir())
    configs = {}

    def config_for(path):
        d = os.path.dirname(path)
        if d not in configs:
            r = subprocess.run([TIDY, "--dump-config", path], capture_output=True, text=True, check=False)
            configs[d] = r.stdout if r.returncode == 0 else None
        return configs[d]

    def strip_root(text):
        return text.replace(root + "/", ROOT_TOKEN + "/").replace(root, ROOT_TOKEN)

    def key_of(path, entries):
        """The unit's cache key, or None when it cannot be made (the unit is then simply checked)."""
        config = config_for(path)
        if config is None:
            return None
        h = hashlib.sha256()
        for part in (FORMAT, version, config, os.path.relpath(path, root)):
            h.update(strip_root(part).encode())
            h.update(b"\0")
        for entry in entries:
            args = unit_args(entry)
            try:
                pre = subprocess.run(preprocess_args(args), cwd=entry["directory"], capture_output=True, check=False)
            except OSError:
                return None
            if pre.returncode != 0:
                return None
            h.update(strip_root("\0".join(args)).encode())
            h.update(b"\0")
            h.update(pre.stdout.replace(root.encode() + b"/", ROOT_TOKEN.encode() + b"/"))
        return h.hexdigest()

    hits = checked = 0
    peak_kb = 0
    outputs = {}
    pending = sorted(units)
    running = {}  # pid -> (path, key, Popen, output file)
    started = time.time()
    width = max(1, int(os.environ.get("QRV_JOBS", os.cpu_count() or 1)))
    # The keys are made ahead of the checks (preprocessing takes a fraction of a second, a check ten
    # or more), on as many threads as checks run at first.
    with ThreadPoolExecutor(max_workers=width) as pool:
        keys = {p: pool.submit(key_of, p, units[p]) for p in pending}
        while pending or running:
            n = jobs_now(width)
            while pending and len(running) < n:
                path = pending.pop(0)
                key = keys.pop(path).result()
                cached = cache.get(key) if key else None
                if cached is not None:
                    hits += 1
                    outputs[path] = cached.replace(ROOT_TOKEN, root)
                    continue
                out = tempfile.TemporaryFile()
                proc = subprocess.Popen(
                    [TIDY, "-p", db_dir, "--quiet", path],
                    stdout=out,
                    stderr=subprocess.STDOUT,
                    cwd=units[path][0]["directory"],
                )
                running[proc.pid] = (path, key, proc, out)
            if not running:
                continue
            # Each check is waited for by its own pid: the key threads' compilers are theirs to reap.
            ended = []
            for pid in running:
                done, status, usage = os.wait4(pid, os.WNOHANG)
                if done == pid:
                    ended.append((pid, status, usage))
            if not ended:
                time.sleep(0.2)
            for pid, status, usage in ended:
                path, key, proc, out = running.pop(pid)
                proc.returncode = os.waitstatus_to_exitcode(status)
                out.seek(0)
                text = out.read().decode(errors="replace")
                out.close()
                checked += 1
                peak_kb = max(peak_kb, usage.ru_maxrss)
                # Only a check that ran to its end is kept: a crash or a signal says nothing of the
                # unit, and is reported as an error of its own (a unit left unchecked is no pass).
                if proc.returncode < 0 or "PLEASE submit a bug report" in text:
                    text += f"\n{path}: error: clang-tidy did not finish this unit (exit {proc.returncode})\n"
                elif key:
                    cache.put(key, strip_root(text))
                outputs[path] = text
    cache.trim()
    for path in sorted(outputs):
        if outputs[path].strip():
            sys.stdout.write(outputs[path])
            if not outputs[path].endswith("\n"):
                sys.stdout.write("\n")
    print(
        f"tidy: {len(units)} units, {hits} from the cache, {checked} checked in {time.time() - started:.0f} s "
        f"(largest check {peak_kb / 1048576:.2f} GB)",
        file=sys.stderr,
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
