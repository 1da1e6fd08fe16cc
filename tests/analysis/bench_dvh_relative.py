#!/usr/bin/env python3
"""The DVH benchmark checks its own inputs.

Given a relative work folder it works: the studies it makes link their CT from wherever they lie,
and every case gives its figure. A case that did not load whole (here a study folder with a
structure set and no CT) gives no figure, and the run fails.

usage: bench_dvh_relative.py BENCH_DVH
"""
import os
import re
import subprocess
import sys
import tempfile

FIGURE = re.compile(r"^\s*1 structures: ours\s+\d+ ms \(load \d+, DVH \d+\), peak\s+\d+ MiB", re.M)


def run(bench, cwd, work):
    return subprocess.run([bench, work, "--counts", "1"], cwd=cwd, capture_output=True, text=True, timeout=800)


def main():
    bench = os.path.abspath(sys.argv[1])
    failures = []
    with tempfile.TemporaryDirectory(prefix="qrv_bench_dvh_rel_") as top:
        # A relative folder two levels down, the run started from the top.
        done = run(bench, top, os.path.join("rel", "work"))
        case = os.path.join(top, "rel", "work", "count_1")
        links = [os.path.join(case, n) for n in os.listdir(case) if n.startswith("CT_")]
        if done.returncode != 0:
            failures.append(f"relative folder: exit {done.returncode}\n{done.stdout}{done.stderr}")
        if not FIGURE.search(done.stdout):
            failures.append(f"relative folder: no figure for the loaded case\n{done.stdout}")
        if not links or not all(os.path.isfile(p) for p in links):
            failures.append(f"relative folder: {len(links)} CT link(s), not all leading to a file")

        # The same CT and dose, but the case's folder holds a structure set and no image: it does
        # not load whole, so no figure is printed and the run fails.
        os.makedirs(os.path.join(top, "bad", "work", "count_1"))
        os.symlink(os.path.join(top, "rel", "work", "spheres"), os.path.join(top, "bad", "work", "spheres"))
        rs = os.path.join(top, "rel", "work", "count_1", "RS.dcm")
        with open(rs, "rb") as src, open(os.path.join(top, "bad", "work", "count_1", "RS.dcm"), "wb") as dst:
            dst.write(src.read())
        with open(os.path.join(top, "rel", "work", "count_1", "RD.dcm"), "rb") as src, open(
                os.path.join(top, "bad", "work", "count_1", "RD.dcm"), "wb") as dst:
            dst.write(src.read())
        bad = run(bench, top, os.path.join("bad", "work"))
        if bad.returncode == 0:
            failures.append(f"case without its CT: exit 0\n{bad.stdout}")
        if FIGURE.search(bad.stdout):
            failures.append(f"case without its CT: a figure was printed\n{bad.stdout}")
        if "did not load" not in bad.stdout:
            failures.append(f"case without its CT: not told as not loaded\n{bad.stdout}")
    for f in failures:
        print("FAIL:", f)
    failed = len({f.split(":")[0] for f in failures})
    print(f"{2 - failed} passed, {failed} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
