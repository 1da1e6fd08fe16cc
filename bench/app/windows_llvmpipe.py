#!/usr/bin/python3
"""Frames with the Export DICOM window open on the 10-phase 4D CT (1,500 files) and with the archive
window listing 1,000 studies, under Xvfb with Mesa llvmpipe, against the viewer's bare frame on the
same data in the same run. Targets: each <= 1.5x bare.

usage: windows_llvmpipe.py BUILD_DIR     (BUILD_DIR holds bench_windows_llvmpipe)"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tests', 'app', 'support'))
from gui_xvfb import start_xvfb  # noqa: E402


def figures(program):
    """Runs the benchmark program of the build folder named on the command line under a fresh
    Xvfb with llvmpipe; its "name value" lines as a dict (the run fails the script otherwise)."""
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else 'build/release')
    with tempfile.TemporaryDirectory() as tmp:
        xvfb, disp = start_xvfb()
        env = dict(os.environ, DISPLAY=disp, LIBGL_ALWAYS_SOFTWARE='1')
        try:
            r = subprocess.run([os.path.join(build, program)], capture_output=True, text=True, env=env,
                               timeout=1800, cwd=tmp)
        finally:
            xvfb.kill()
            xvfb.wait()
        if r.returncode != 0 or not r.stdout.strip():
            sys.exit(f'{program} failed: {r.stderr}')
        return {k: float(v) for k, v in (line.split() for line in r.stdout.splitlines())}


def main():
    f = figures('bench_windows_llvmpipe')
    if f.get('export_window_open') != 1:
        sys.exit('the export window did not stay open')
    print(f'bare frame, 4D CT loaded (peer): {f["bare_frame_4d"]:.2f} ms')
    print(f'export window open: {f["export_window_frame"]:.2f} ms = '
          f'{f["export_window_frame"] / f["bare_frame_4d"]:.2f}x bare (target <= 1.5x)')
    print(f'bare frame before the archive window (peer): {f["bare_frame_archive"]:.2f} ms')
    print(f'archive window, 1,000 studies: {f["archive_window_1000_frame"]:.2f} ms = '
          f'{f["archive_window_1000_frame"] / f["bare_frame_archive"]:.2f}x bare (target <= 1.5x)')


if __name__ == '__main__':
    main()
