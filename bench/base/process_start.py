#!/usr/bin/env python3
"""What every script and every small study pays before any work: a process's start.

In one sitting, page cache warm, each figure the median of `runs` runs taken in turns:
  - `qrv-dev help` against `true` (the floor: a process that only starts);
  - a 48-slice CT (the first 48 slices of the real thorax CT, copied to a temporary folder) read by
    `qrv-dev series` (start, header scan, reconstruction, the voxel hash), against the floor of
    reading the files' bytes in one process (`cat`), and against dcm2niix when it is installed
    (absent: said so, no figure);
  - the same two runs of qrv-dev with the toolkit's text dictionary parsed at start
    (DCMDICTPATH naming the installed files), which is what every run paid before the built-in table.
  - with --compare OTHER_BUILD_DIR, that tree's `qrv-dev help` and `qrv-dev series` in the same
    turns (a before and after of a change in one sitting).
Prints each median in ms (wall, and the CPU time of the process), ours / floor and ours / peer.

usage: bench/base/process_start.py [BUILD_DIR] [--runs N] [--slices S] [--compare OTHER_BUILD_DIR]
"""
import argparse
import glob
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def timed(cmd, env=None):
    """Wall seconds of one run, and the CPU seconds (user and system) it took."""
    r0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    wall = time.perf_counter() - t0
    r1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (r1.ru_utime - r0.ru_utime) + (r1.ru_stime - r0.ru_stime)


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def medians(commands, runs):
    """Runs the commands in turns, `runs` times each; the median wall seconds of each, and the
    median CPU seconds (which a loaded machine inflates far less than the wall time)."""
    times = {name: [] for name in commands}
    cpu = {name: [] for name in commands}
    for _ in range(runs):
        for name, (cmd, env) in commands.items():
            wall, used = timed(cmd, env)
            times[name].append(wall)
            cpu[name].append(used)
    return ({name: statistics.median(t) for name, t in times.items()},
            {name: statistics.median(t) for name, t in cpu.items()})


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.path.join(here, "..", "..", "build", "release"))
    ap.add_argument("--runs", type=int, default=15)
    ap.add_argument("--slices", type=int, default=48)
    ap.add_argument("--compare", help="another build tree whose qrv-dev runs in the same turns")
    a = ap.parse_args()
    dev = os.path.join(os.path.abspath(a.build), "qrv-dev")
    if not os.access(dev, os.X_OK):
        sys.exit(f"{dev} is missing: build the release tree first")
    real = os.environ.get("QRV_REAL_DATA", os.path.join(here, "..", "..", "..", "shared", "data", "real"))
    ct = sorted(glob.glob(os.path.join(real, "mirp-lung1", "image", "*.dcm")))
    if len(ct) < a.slices:
        sys.exit(f"the real thorax CT has {len(ct)} slices, fewer than {a.slices}")
    folder = tempfile.mkdtemp(prefix="qrv-bench-start-")
    try:
        for f in ct[: a.slices]:
            shutil.copy(f, folder)
        files = sorted(os.path.join(folder, n) for n in os.listdir(folder))
        text_dict = dict(os.environ, DCMDICTPATH=":".join(sorted(glob.glob("/usr/share/libdcmtk*/dicom.dic")) +
                                                          sorted(glob.glob("/usr/share/libdcmtk*/private.dic"))))
        plain = dict(os.environ)
        plain.pop("DCMDICTPATH", None)
        commands = {
            "true": (["true"], plain),
            "qrv-dev help": ([dev, "help"], plain),
            f"cat of the {a.slices} files": (["cat"] + files, plain),
            f"qrv-dev series ({a.slices} slices)": ([dev, "series", folder], plain),
            f"qrv-dev series, text dictionary": ([dev, "series", folder], text_dict),
        }
        other = os.path.join(os.path.abspath(a.compare), "qrv-dev") if a.compare else None
        if other:
            commands["qrv-dev help, compared tree"] = ([other, "help"], plain)
            commands[f"qrv-dev series, compared tree"] = ([other, "series", folder], plain)
        peer = shutil.which("dcm2niix")
        out = tempfile.mkdtemp(prefix="qrv-bench-start-nii-")
        if peer:
            commands["dcm2niix"] = ([peer, "-z", "n", "-b", "n", "-o", out, folder], plain)
        print(f"load average before: {load_average()}", flush=True)
        for name, (cmd, env) in commands.items():  # warm the page cache and the loader's
            timed(cmd, env)
        m, cpu = medians(commands, a.runs)
        print(f"load average after:  {load_average()}")
        for name, s in m.items():
            print(f"{name:40s} {s * 1e3:8.1f} ms (median of {a.runs}), CPU {cpu[name] * 1e3:7.1f} ms")
        help_ms, true_ms = m["qrv-dev help"], m["true"]
        series = m[f"qrv-dev series ({a.slices} slices)"]
        floor = m[f"cat of the {a.slices} files"]
        print(f"qrv-dev help / true:                      {help_ms / true_ms:6.2f}")
        print(f"series / reading the bytes (floor):       {series / floor:6.2f}")
        print(f"series / series with the text dictionary: {series / m['qrv-dev series, text dictionary']:6.2f}")
        if other:
            print(f"help / the compared tree's help:          {help_ms / m['qrv-dev help, compared tree']:6.2f}"
                  f"  (CPU {cpu['qrv-dev help'] / cpu['qrv-dev help, compared tree']:.2f})")
            series_name = f"qrv-dev series ({a.slices} slices)"
            print(f"series / the compared tree's series:      {series / m['qrv-dev series, compared tree']:6.2f}"
                  f"  (CPU {cpu[series_name] / cpu['qrv-dev series, compared tree']:.2f})")
        if peer:
            print(f"series / dcm2niix:                        {series / m['dcm2niix']:6.2f}")
        else:
            print("dcm2niix is not installed: no peer figure for the load")
        shutil.rmtree(out, ignore_errors=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
