#!/usr/bin/python3
"""▶4D of the 3D pane under Xvfb with Mesa llvmpipe: the 10-phase fixture (`qrv-dev gen-test-data
--4d 10`, a structure set on every phase), workspace A's row with its three slice panes and the 3D
pane at 1680x940, the phases' surfaces prepared, then 30 s at 4 phases/s. Target: no step dropped
(120 steps, no gap of two intervals) and no meshing job while playing.

usage: d3_play.py BUILD_DIR [SECONDS]"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tests', 'app', 'support'))
from gui_xvfb import start_xvfb  # noqa: E402


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else 'build/release')
    span = sys.argv[2] if len(sys.argv) > 2 else '30'
    with tempfile.TemporaryDirectory() as tmp:
        folder = os.path.join(tmp, 'fourd')
        r = subprocess.run([os.path.join(build, 'qrv-dev'), 'gen-test-data', '--4d', '10', folder],
                           capture_output=True, text=True, timeout=600)
        if r.returncode != 0:
            sys.exit(f'qrv-dev gen-test-data failed: {r.stderr}')
        xvfb, disp = start_xvfb()
        env = dict(os.environ, DISPLAY=disp, LIBGL_ALWAYS_SOFTWARE='1', XDG_CONFIG_HOME=os.path.join(tmp, 'cfg'),
                   XDG_DATA_HOME=os.path.join(tmp, 'data'))
        try:
            r = subprocess.run([os.path.join(build, 'bench_d3_play'), folder, span], capture_output=True, text=True,
                               env=env, timeout=1800, cwd=tmp)
        finally:
            xvfb.kill()
            xvfb.wait()
    if r.returncode != 0 or 'steps' not in r.stdout:
        sys.exit(f'bench_d3_play failed ({r.returncode}): {r.stderr[-2000:]}')
    f = dict(line.split() for line in r.stdout.splitlines() if len(line.split()) == 2)
    print(f'Prepare: {f["phases_meshed"]} phases meshed in {float(f["prepare_s"]):.2f} s')
    print(f'{span} s at 4 phases/s: {f["steps"]} steps of {f["expected"]} expected, longest gap '
          f'{float(f["max_gap_intervals"]):.2f} intervals, {f["mesh_jobs"]} meshing jobs while playing')


if __name__ == '__main__':
    main()
