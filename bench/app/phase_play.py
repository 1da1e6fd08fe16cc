#!/usr/bin/python3
"""▶4D under Xvfb with Mesa llvmpipe, with its peer in the same run.

1. `bench_phase_play`: the viewer on the benchmarks' 10-phase 512x512x150 group (written once by
   the benchmark itself, as bench_load_study writes its CTs), three slice panes at 1680x940: the
   first ▶4D reads every phase into memory, then 30 s of playing at 4 and at 10 phases/s.
2. The peer of the read: `qrv-dev series` on each phase folder, one after another.

usage: phase_play.py BUILD_DIR [SECONDS]"""
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', '..', 'tests', 'app', 'support'))
from gui_xvfb import start_xvfb  # noqa: E402


def figures(out):
    vals = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 2:
            vals[parts[0]] = parts[1]
    return vals


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else 'build/release'
    span = sys.argv[2] if len(sys.argv) > 2 else '30'
    exe = os.path.join(build, 'bench_phase_play')
    dev = os.path.join(build, 'qrv-dev')
    xvfb, disp = start_xvfb()
    tmp = tempfile.mkdtemp(prefix='qrv-bench-play-')
    env = dict(os.environ, DISPLAY=disp, LIBGL_ALWAYS_SOFTWARE='1', XDG_CONFIG_HOME=os.path.join(tmp, 'cfg'),
               XDG_DATA_HOME=os.path.join(tmp, 'data'))
    try:
        r = subprocess.run([exe, span], env=env, capture_output=True, text=True, timeout=1800)
    finally:
        xvfb.kill()
        xvfb.wait()
    if r.returncode != 0 or 'read_s' not in r.stdout:
        sys.exit(f'bench_phase_play failed ({r.returncode}): {r.stderr[-2000:]}')
    v = figures(r.stdout)
    folder = v['folder']
    phases = sorted(p for p in os.listdir(folder) if p.startswith('ph'))
    t0 = time.perf_counter()
    for p in phases:
        s = subprocess.run([dev, 'series', os.path.join(folder, p)], capture_output=True, text=True, timeout=600)
        if s.returncode != 0 or not s.stdout.strip():
            sys.exit(f'qrv-dev series {p} failed ({s.returncode}): {s.stderr[-2000:]}')
    peer = time.perf_counter() - t0
    read = float(v['read_s'])
    print(f'reading the {len(phases)} phases (first ▶4D): {read:.2f} s; qrv-dev series on each phase, one after '
          f'another: {peer:.2f} s; ratio {read / peer:.2f} (target <= 1.2)')
    for rate in (4, 10):
        steps, want = int(v[f'steps_at_{rate}']), float(v[f'expected_at_{rate}'])
        gap, read_bytes = float(v[f'max_gap_intervals_at_{rate}']), int(v[f'bytes_read_at_{rate}'])
        print(f'{rate} phases/s for {span} s: {steps} steps (target {want:.0f} ± 1), longest gap {gap:.2f} '
              f'intervals (target <= 1.5), {read_bytes} bytes read while playing (target 0)')


if __name__ == '__main__':
    main()
