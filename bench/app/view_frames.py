#!/usr/bin/python3
"""Slice view frame costs under Xvfb with Mesa llvmpipe, with their peers in the same run.

1. Writes (once) the 512x512x300 CT folder of viewer_start.py.
2. On a fresh Xvfb at 1680x940 (LIBGL_ALWAYS_SOFTWARE=1, so llvmpipe):
   - `bench_view_frames bare`: the peer, three static 512x512 textures in a bare GLFW + ImGui window;
   - `bench_view_frames viewer DIR`: the viewer's idle frame (three panes, labels, crosshair), one
     slice step per frame in each plane, the single-threaded extract + grey map + upload of each
     plane, and the idle frame with outlines and isodose lines.
3. `bench_view_frames fuse DIR`: one fused 512x512 plane through a rigid transform, and the peer
   scipy.ndimage.map_coordinates(order=1) on the same points of the same volume.

usage: view_frames.py BUILD_DIR"""
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import pydicom
from scipy.ndimage import map_coordinates

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, '..', '..', 'tests', 'app', 'support'))
from gui_xvfb import start_xvfb  # noqa: E402
from viewer_start import write_ct  # noqa: E402


def figures(out):
    vals = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 2:
            vals[parts[0]] = float(parts[1])
    return vals


def run(cmd, env):
    r = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=1200)
    if r.returncode != 0 or not r.stdout.strip():
        sys.exit(f'{cmd[0]} {cmd[1]} failed ({r.returncode}): {r.stderr[-2000:]}')
    return figures(r.stdout)


def rotation(rx, ry, rz):
    cx, sx, cy, sy, cz, sz = np.cos(rx), np.sin(rx), np.cos(ry), np.sin(ry), np.cos(rz), np.sin(rz)
    Rx = np.array([[1, 0, 0], [0, cx, -sx], [0, sx, cx]])
    Ry = np.array([[cy, 0, sy], [0, 1, 0], [-sy, 0, cy]])
    Rz = np.array([[cz, -sz, 0], [sz, cz, 0], [0, 0, 1]])
    return Rz @ Ry @ Rx


def scipy_peer(folder, rounds=7):
    files = sorted(os.listdir(folder))
    slices = [pydicom.dcmread(os.path.join(folder, f)) for f in files]
    slices.sort(key=lambda d: float(d.ImagePositionPatient[2]))
    vol = np.stack([d.pixel_array.astype(np.float32) + float(d.RescaleIntercept) for d in slices])  # z, y, x
    nz, ny, nx = vol.shape
    sy, sx = (float(v) for v in slices[0].PixelSpacing)  # between rows, between columns
    sz = float(slices[1].ImagePositionPatient[2]) - float(slices[0].ImagePositionPatient[2])
    origin = np.array([float(v) for v in slices[0].ImagePositionPatient])
    spacing = np.array([sx, sy, sz])
    centre = origin + spacing * (np.array([nx, ny, nz]) - 1) / 2.0
    R = rotation(0.03, -0.02, 0.05)
    t = np.array([3.5, -2.25, 1.5])
    out = {}
    for name, plane in (('Axial', 0), ('Sagittal', 1), ('Coronal', 2)):
        if plane == 0:
            s = nz // 2
            v, u = np.mgrid[0:ny, 0:nx]
            ijk = np.stack([u, v, np.full_like(u, s)], -1)
        elif plane == 1:
            s = nx // 2
            v, u = np.mgrid[0:nz, 0:ny]
            ijk = np.stack([np.full_like(u, s), u, nz - 1 - v], -1)
        else:
            s = ny // 2
            v, u = np.mgrid[0:nz, 0:nx]
            ijk = np.stack([u, np.full_like(u, s), nz - 1 - v], -1)
        p = origin + ijk.reshape(-1, 3) * spacing
        times = []
        for _ in range(rounds):
            t0 = time.perf_counter()
            q = (p - centre) @ R.T + centre + t
            idx = (q - origin) / spacing
            vals = map_coordinates(vol, [idx[:, 2], idx[:, 1], idx[:, 0]], order=1, cval=0.0, prefilter=False)
            times.append((time.perf_counter() - t0) * 1000)
        assert vals.size == p.shape[0]
        out[name] = sorted(times)[len(times) // 2]
    return out


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else 'build/release'
    exe = os.path.join(build, 'bench_view_frames')
    folder = os.path.join(tempfile.gettempdir(), 'qrv-bench-viewer-300')
    if not os.path.exists(folder + '.complete'):
        print(f'writing 300 slices into {folder}', flush=True)
        write_ct(folder, 300)
        open(folder + '.complete', 'w').write('ok\n')

    xvfb, disp = start_xvfb()
    tmp = tempfile.mkdtemp(prefix='qrv-bench-frames-')
    env = dict(os.environ, DISPLAY=disp, LIBGL_ALWAYS_SOFTWARE='1', XDG_CONFIG_HOME=os.path.join(tmp, 'cfg'),
               XDG_DATA_HOME=os.path.join(tmp, 'data'))
    try:
        bare = run([exe, 'bare'], env)
        view = run([exe, 'viewer', folder], env)
    finally:
        xvfb.kill()
        xvfb.wait()
    fuse = run([exe, 'fuse', folder], env)
    peer = scipy_peer(folder)

    b = bare['bare_frame']
    print(f'bare GLFW + ImGui, three static 512x512 textures: {b:.2f} ms a frame (peer)')
    print(f'viewer idle frame, labels + crosshair: {view["idle_frame"]:.2f} ms = {view["idle_frame"] / b:.2f}x bare '
          f'(target <= 1.5x)')
    print(f'viewer idle frame, outlines only: {view["idle_outlines_frame"]:.2f} ms = '
          f'{view["idle_outlines_frame"] / b:.2f}x bare')
    print(f'viewer idle frame, outlines + isodose lines ({view["isodose_segments"]:.0f} segments in '
          f'{view["isodose_lines"]:.0f} lines): '
          f'{view["idle_overlays_frame"]:.2f} ms = '
          f'{view["idle_overlays_frame"] / b:.2f}x bare (target <= 2x); '
          f'{view["idle_overlays_frame_vertices"] - view["idle_outlines_frame_vertices"]:.0f} vertices more')
    for p, target in (('axial', 3), ('sagittal', 5), ('coronal', 5)):
        step = view[f'step_{p}']
        print(f'slice step {p}: {step:.2f} ms a frame, +{step - view["idle_frame"]:.2f} ms over idle '
              f'(target <= {target} ms); single-threaded extract + grey + upload {view[f"plain_{p}"]:.2f} ms')
    for name in ('Axial', 'Sagittal', 'Coronal'):
        print(f'fused {name.lower()} plane through a rigid transform: {fuse["fuse_" + name]:.2f} ms; '
              f'scipy map_coordinates(order=1) on the same points {peer[name]:.2f} ms (target <= 20 ms and faster)')


if __name__ == '__main__':
    main()
