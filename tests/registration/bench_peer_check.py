#!/usr/bin/env python3
"""The registration benchmark checks its peer before it compares with it.

On the smallest cube, elastix's B-spline stage with its own largest step (one voxel) diverges: its
mean error lands far beyond one voxel of the lattice. The run then says that elastix failed, prints
no ratio and exits 1. With the bench's own step the peer converges, and the ratio is printed with
both errors within the bound.

usage: bench_peer_check.py BENCH_REGISTRATION_ENGINES
"""
import re
import subprocess
import sys

MEDIAN = re.compile(r"^median of 1 at 64\^3 .*$", re.M)
RATIO = re.compile(r"ours / elastix: wall \d+\.\d+, CPU \d+\.\d+")
ERROR = re.compile(r"error ours (\d+\.\d+) mm, elastix (\d+\.\d+) mm \(both within 4\.000 mm\)")
FAILED = re.compile(r"elastix failed: error (\d+\.\d+) mm beyond its bound of 4\.000 mm; no ratio")


def run(bench, step):
    return subprocess.run([bench, "--cube", "64", "--reps", "1", "--threads", "4", "--elastix-step", step],
                          capture_output=True, text=True, timeout=800)


def main():
    bench = sys.argv[1]
    failures = []
    for step, diverges in (("none", True), ("0.1", False)):
        done = run(bench, step)
        line = MEDIAN.search(done.stdout)
        if line is None:
            failures.append(f"step {step}: no median line (exit {done.returncode})\n{done.stdout}{done.stderr}")
            continue
        line = line.group(0)
        if diverges:
            failed = FAILED.search(line)
            if failed is None or float(failed.group(1)) <= 4.0:
                failures.append(f"step {step}: the diverging peer is not reported failed\n{line}")
            if RATIO.search(line):
                failures.append(f"step {step}: a ratio against a failed peer\n{line}")
            if done.returncode != 1:
                failures.append(f"step {step}: exit {done.returncode} after a failed peer, not 1")
        else:
            error = ERROR.search(line)
            if FAILED.search(line) or not RATIO.search(line) or error is None:
                failures.append(f"step {step}: the converging peer is not compared\n{line}")
            elif not all(0.0 < float(e) <= 4.0 for e in error.groups()):
                failures.append(f"step {step}: errors outside the bound\n{line}")
            if done.returncode != 0:
                failures.append(f"step {step}: exit {done.returncode} with both engines within the bound")
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
