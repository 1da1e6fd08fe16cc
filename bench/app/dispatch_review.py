#!/usr/bin/python3
"""Frames while the anonymiser reviews the scan of a 1,515-file 4D CT (35 phases of 41 files, an
average and a MIP series: `qrv-dev gen-test-data --4d 35`), under Xvfb with Mesa llvmpipe, against
the viewer's bare frame (the window closed) in the same run. Target: review <= 1.5x bare.

usage: dispatch_review.py BUILD_DIR     (BUILD_DIR holds bench_dispatch_review and qrv-dev)"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tests', 'app', 'support'))
from gui_xvfb import start_xvfb  # noqa: E402


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else 'build/release'
    with tempfile.TemporaryDirectory() as tmp:
        folder = os.path.join(tmp, 'fourd')
        r = subprocess.run([os.path.join(build, 'qrv-dev'), 'gen-test-data', '--4d', '35', folder],
                           capture_output=True, text=True)
        if r.returncode != 0:
            sys.exit(f'qrv-dev gen-test-data failed: {r.stderr}')
        xvfb, disp = start_xvfb()
        env = dict(os.environ, DISPLAY=disp, LIBGL_ALWAYS_SOFTWARE='1', XDG_CONFIG_HOME=os.path.join(tmp, 'cfg'),
                   XDG_DATA_HOME=os.path.join(tmp, 'data'))
        try:
            r = subprocess.run([os.path.join(build, 'bench_dispatch_review'), folder], capture_output=True, text=True,
                               env=env, timeout=900)
        finally:
            xvfb.kill()
            xvfb.wait()
        if r.returncode != 0 or not r.stdout.strip():
            sys.exit(f'bench_dispatch_review failed: {r.stderr}')
        f = {k: float(v) for k, v in (line.split() for line in r.stdout.splitlines())}
        print(f'bare frame (anonymiser closed, peer): {f["bare_frame"]:.2f} ms')
        print(f'review frame ({f["files"]:.0f} files, {f["rows"]:.0f} rows): {f["review_frame"]:.2f} ms = '
              f'{f["review_frame"] / f["bare_frame"]:.2f}x bare (target <= 1.5x)')


if __name__ == '__main__':
    main()
