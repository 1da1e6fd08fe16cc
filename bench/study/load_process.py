#!/usr/bin/env python3
"""Opening a 4D CT folder as a whole process, against reading its bytes.

In one sitting, page cache warm:
  - bench_load_study (in-process figures: load_directory, the byte loop, one series'
    reconstruction against reading its bytes); it also writes the folder once;
  - `qrv-dev load FOLDER` as a whole process (start, walk, header scan, reconstruction, the
    voxel hash, the JSON), its standard output thrown away;
  - the peer: every file of the folder read by `cat` processes in parallel
    (`xargs -0 -P 32 -n K cat`, K so that each of the 32 gets an even share).
The two whole-process figures are taken in turns, `runs` times each, and printed with their
median and minimum, with the machine's load average before and after.

usage: bench/study/load_process.py [BUILD_DIR] [--runs N] [--phases P] [--slices S]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time


def timed(cmd, **kw):
    t0 = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, **kw)
    return time.perf_counter() - t0


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.path.join(here, "..", "..", "build", "release"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--phases", type=int, default=10)
    ap.add_argument("--slices", type=int, default=150)
    ap.add_argument("--workers", type=int, default=32, help="parallel cat processes")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    dev = os.path.join(build, "qrv-dev")
    bench = os.path.join(build, "bench_load_study")
    for exe in (dev, bench):
        if not os.access(exe, os.X_OK):
            sys.exit(f"{exe} is missing: build the release tree first")

    print(f"load average before: {load_average()}", flush=True)
    subprocess.run([bench, str(a.phases), str(a.slices), str(a.runs)], check=True)
    folder = os.path.join(tempfile.gettempdir(), f"qrv-bench-4d-{a.phases}x{a.slices}")
    files = []
    for root, _, names in os.walk(folder):
        files += [os.path.join(root, n) for n in names]
    files.sort()
    size = sum(os.path.getsize(f) for f in files)
    listing = b"\0".join(f.encode() for f in files)
    per_cat = max(1, -(-len(files) // a.workers))
    cat = ["xargs", "-0", "-P", str(a.workers), "-n", str(per_cat), "cat"]

    def cat_all():
        t0 = time.perf_counter()
        subprocess.run(cat, input=listing, check=True, stdout=subprocess.DEVNULL)
        return time.perf_counter() - t0

    cat_all()  # warm the page cache
    timed([dev, "load", folder])
    load_s, cat_s = [], []
    for _ in range(a.runs):
        load_s.append(timed([dev, "load", folder]))
        cat_s.append(cat_all())

    def line(what, s):
        print(f"{what:<44} median {statistics.median(s) * 1e3:8.1f} ms   min {min(s) * 1e3:8.1f} ms   "
              f"runs {' '.join(f'{x * 1e3:.0f}' for x in s)}")

    print(f"\nwhole process: {len(files)} files, {size / 1e9:.2f} GB; {a.runs} runs each, in turns")
    line("qrv-dev load", load_s)
    line(f"xargs -P {a.workers} -n {per_cat} cat", cat_s)
    print(f"qrv-dev load / parallel cat: {statistics.median(load_s) / statistics.median(cat_s):.2f} (target <= 2.5)")
    print(f"load average after: {load_average()}")


if __name__ == "__main__":
    main()
