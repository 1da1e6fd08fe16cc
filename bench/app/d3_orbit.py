#!/usr/bin/python3
"""Orbiting the 3D view under Xvfb with Mesa llvmpipe, with its peer in the same run: ten spheres
in one set at 1M and at 100k triangles, the scene over a 1680x940 window, the camera turning every
frame; the peer draws the same triangles from a vertex buffer with a depth buffer and the same
head-light (OpenGL 3.3). Targets: orbiting <= 1.3x the peer at 1M triangles, <= 2x at 100k; the
scene's CPU part <= 30 ms at 1M.

usage: d3_orbit.py BUILD_DIR [FRAMES]     (BUILD_DIR holds bench_d3_orbit)"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tests', 'app', 'support'))
from gui_xvfb import start_xvfb  # noqa: E402


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else 'build/release')
    frames = sys.argv[2] if len(sys.argv) > 2 else '60'
    with tempfile.TemporaryDirectory() as tmp:
        xvfb, disp = start_xvfb()
        env = dict(os.environ, DISPLAY=disp, LIBGL_ALWAYS_SOFTWARE='1')
        try:
            r = subprocess.run([os.path.join(build, 'bench_d3_orbit'), frames], capture_output=True, text=True,
                               env=env, timeout=1800, cwd=tmp)
        finally:
            xvfb.kill()
            xvfb.wait()
    if r.returncode != 0 or not r.stdout.strip():
        sys.exit(f'bench_d3_orbit failed: {r.stderr}')
    f = {k: float(v) for k, v in (line.split() for line in r.stdout.splitlines() if len(line.split()) == 2)}
    for name, target in (('1m', 1.3), ('100k', 2.0)):
        o, p, c = f[f'orbit_{name}'], f[f'peer_{name}'], f[f'orbit_cpu_{name}']
        print(f'{int(f[f"triangles_{name}"]):,} triangles: orbit {o:.1f} ms a frame (CPU part {c:.1f} ms), '
              f'peer {p:.1f} ms = {o / p:.2f}x (target <= {target}x)')
    print(f'CPU part at 1M: {f["orbit_cpu_1m"]:.1f} ms (target <= 30 ms)')


if __name__ == '__main__':
    main()
