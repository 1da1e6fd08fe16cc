#!/usr/bin/python3
"""Frames with the DVH window open on 40 curves (the 512x512x200 CT with 40 spheres), cumulative
and differential, under Xvfb with Mesa llvmpipe, against the viewer's bare frame on the same study
in the same run. Target: each <= 2x bare.

usage: dvh_llvmpipe.py BUILD_DIR     (BUILD_DIR holds bench_dvh_llvmpipe)"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tests', 'app', 'support'))
from gui_xvfb import start_xvfb  # noqa: E402


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else 'build/release')
    with tempfile.TemporaryDirectory() as tmp:
        xvfb, disp = start_xvfb()
        env = dict(os.environ, DISPLAY=disp, LIBGL_ALWAYS_SOFTWARE='1')
        try:
            r = subprocess.run([os.path.join(build, 'bench_dvh_llvmpipe')], capture_output=True, text=True,
                               env=env, timeout=1800, cwd=tmp)
        finally:
            xvfb.kill()
            xvfb.wait()
        if r.returncode != 0 or not r.stdout.strip():
            sys.exit(f'bench_dvh_llvmpipe failed: {r.stderr}')
        f = {k: float(v) for k, v in (line.split() for line in r.stdout.splitlines())}
        if f.get('curves') != 40:
            sys.exit(f'the window shows {f.get("curves")} curves, not 40')
        bare = f['bare_frame']
        print(f'bare frame, the study loaded (peer): {bare:.2f} ms (after closing the window {f["bare_frame_after"]:.2f} ms)')
        for kind in ('cumulative', 'differential'):
            v = f[f'dvh_window_{kind}']
            print(f'DVH window, 40 curves, {kind}: {v:.2f} ms = {v / bare:.2f}x bare (target <= 2x)')


if __name__ == '__main__':
    main()
