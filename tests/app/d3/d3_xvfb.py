#!/usr/bin/env python3
"""The 3D pane of the real viewer under Xvfb with Mesa, on either backend. A `qrv-ui --display`
script loads the phantom (with its dose), maximises workspace A's 3D pane and hides BODY and CORD;
a real pointer drag of (-70, +50) points (xdotool) turns the camera from its reset angle to yaw 0
and pitch 0, where the viewer looks at the patient's front. The window shell's screenshots then show:

- TARGET's silhouette: its radius is TARGET's extent × the view's scale (both from the STLs of
  `qrv-dev mesh` of the three structures: the fitted sphere is the box of all their vertices)
  within 1 px, and 25 mm × scale within 3 %; its red falls from the centre to the rim, at
  ρ = 0, 0.3, 0.5, 0.7, 0.9 within 10 levels of 255 × (0.7 √(1 − ρ²) + 0.3) (the head-light);
  black outside.
- CORD shown: red at the centre (TARGET is in front); after a 314-point drag (half a turn) yellow
  (CORD is); at opacity 0.5 the centre mixes both.
- The 50 % isodose shell of 60 Gy (structures hidden, yaw 0, pitch 0): its silhouette radius is
  23.5 mm × scale within one dose voxel.
- A second phantom in B, carried into A's view through a rigid registration of (0, 100, 0) mm:
  B's CORD, alone of B's structures, lands in front of A's TARGET, and the centre shows CORD's
  yellow at the registered opacity over TARGET's red.
- ▶4D pressed on the pane of the 10-phase fixture (after "Prepare"), recorded as a GIF: 10 frames.

usage: d3_xvfb.py [--backend opengl|vulkan] --ui QRV_UI --dev QRV_DEV --out FOLDER"""
import json
import math
import os
import shutil
import struct
import subprocess
import sys
import time

import numpy as np
import pydicom
from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from gui_xvfb import (check, click_held, display_run, drag as pointer_drag, exit_with_checks,  # noqa: E402
                      find_window, move, Session, tool)


def read_stl(path):
    """The vertices of a binary STL file, (n, 3) floats."""
    with open(path, 'rb') as f:
        data = f.read()
    n = struct.unpack_from('<I', data, 80)[0]
    rec = np.frombuffer(data, dtype=np.dtype([('n', '<f4', 3), ('v', '<f4', (3, 3)), ('a', '<u2')]), count=n, offset=84)
    return rec['v'].reshape(-1, 3).astype(np.float64)


def box(v):
    return v.min(axis=0), v.max(axis=0)


class Run:
    """The scripted viewer: its JSON lines, read as they come, and go-files to let it continue."""

    def __init__(self, ui, script, env, tmp):
        self.tmp = tmp
        self.proc = display_run(ui, script, env, tmp)

    def json(self, timeout=240):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                return None
            line = line.strip()
            if line.startswith('{'):
                return json.loads(line)
        return None

    def go(self, name):
        open(os.path.join(self.tmp, name), 'w').close()

    def end(self):
        try:
            self.proc.wait(timeout=120)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        err = self.proc.stderr.read()
        check(self.proc.returncode == 0, f'qrv-ui exits 0 (got {self.proc.returncode}, {err[-600:]!r})')


def drag(wid, frm, d, env, steps=10):
    """A primary-button drag by d points from frm (window pixels, one pixel a point), in steps, each
    seen by a frame of the viewer."""
    x, y = frm
    pointer_drag(wid, [(x + round(d[0] * i / steps), y + round(d[1] * i / steps)) for i in range(steps + 1)], env)


def image(path, timeout=120):
    """A screenshot of the scripted run, once it has been written."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return np.asarray(Image.open(path).convert('RGB'), dtype=np.int32)
        except (OSError, ValueError):
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


def run_from(img, cx, cy, dx, dy, limit):
    """Pixels from the centre outwards along (dx, dy) while not black; the last non-black offset."""
    last = None
    for k in range(0, limit):
        x, y = cx + dx * k, cy + dy * k
        if not (0 <= y < img.shape[0] and 0 <= x < img.shape[1]):
            break
        if img[y, x].max() > 3:
            last = k
        elif last is not None and k > last + 2:
            break
    return last


def silhouette(img, cx, cy, limit):
    """Half the widths of the non-black run through (cx, cy) along x and along y, in pixels."""
    l, r = run_from(img, cx, cy, -1, 0, limit), run_from(img, cx, cy, 1, 0, limit)
    u, d = run_from(img, cx, cy, 0, -1, limit), run_from(img, cx, cy, 0, 1, limit)
    if None in (l, r, u, d):
        return None
    return (l + r + 1) / 2.0, (u + d + 1) / 2.0


def screen_of(st, p):
    """Where a patient point lands at yaw 0 and pitch 0, in window pixels."""
    s, c = st['scale'], st['camera']['sphere']
    ppp = st['ppp']
    return ((st['centre'][0] + (p[0] - c[0]) * s) * ppp, (st['centre'][1] - (p[2] - c[2]) * s) * ppp)


def at_front(st, what):
    cam = st['camera'] if st else None
    ok = cam is not None and abs(cam['yaw']) < 1e-3 and abs(cam['pitch']) < 1e-3
    check(ok, f'{what}: the drag of (-70, +50) points turned the camera to yaw 0 and pitch 0 (got {cam})')
    return ok


def target_checks(a, env, tmp, out, phantom):
    stl = {}
    for name in ('BODY', 'TARGET', 'CORD'):
        path = os.path.join(tmp, f'{name}.stl')
        tool([a.dev, 'mesh', phantom, name, path], env)
        stl[name] = read_stl(path)
    every = np.concatenate(list(stl.values()))
    lo, hi = box(every)
    centre = (lo + hi) / 2
    radius = max(float(np.linalg.norm(hi - lo)) / 2, 10.0)
    tlo, thi = box(stl['TARGET'])
    tcentre = (tlo + thi) / 2
    extent = (thi - tlo) / 2

    shots = {k: os.path.join(out, f'd3_{a.backend}_{k}.png') for k in
             ('target', 'cord_front', 'mix_front', 'cord_back', 'mix_back', 'iso', 'reg')}
    ppm = {k: os.path.join(tmp, f'{k}.ppm') for k in shots}
    second = os.path.join(tmp, 'second')
    tool([a.dev, 'gen-test-data', second, '--no-extras'], env)
    script = os.path.join(tmp, 'd3.txt')
    with open(script, 'w') as f:
        f.write('\n'.join([
            f'start {phantom}', 'settle', 'frame 5', 'd3-pane A max', 'd3-hide A BODY', 'd3-hide A CORD', 'frame 5',
            'd3-wait A', 'frame 5', 'd3-print A', f'wait-file {tmp}/go1', 'frame 10', 'd3-print A',
            f'shot {ppm["target"]}',
            'd3-show A CORD', 'frame 3', f'shot {ppm["cord_front"]}',
            'd3-opacity A 0.5', 'frame 3', f'shot {ppm["mix_front"]}', 'd3-opacity A 1', 'frame 3',
            'd3-print A', f'wait-file {tmp}/go2', 'frame 10', 'd3-print A', f'shot {ppm["cord_back"]}',
            'd3-opacity A 0.5', 'frame 3', f'shot {ppm["mix_back"]}', 'd3-opacity A 1', 'frame 3',
            'd3-print A', f'wait-file {tmp}/go3', 'frame 10',
            'd3-hide A all', 'd3-iso A 60 50', 'frame 5', 'd3-wait A', 'frame 5', 'd3-print A', f'shot {ppm["iso"]}',
            'd3-set A isodose off', 'd3-show A TARGET',
            f'd3-load B {second}', 'settle', 'frame 5', 'd3-pane A max', 'd3-hide B BODY', 'd3-hide B TARGET',
            'd3-rigid A B 0 100 0', 'frame 3', 'd3-set A registered on', 'frame 5', 'd3-wait A', 'frame 5',
            'd3-print A', f'shot {ppm["reg"]}', 'quit']) + '\n')
    run = Run(a.ui, script, env, tmp)
    d, w = find_window(os.environ.get('DISPLAY', ''), 'Quorvia: Viewer', run.proc.pid, timeout=90)
    check(w is not None, 'the viewer window is up')
    st = run.json()
    check(st is not None and st.get('pane') is not None, f'the 3D pane is drawn ({st})')
    if w is None or st is None or st.get('pane') is None:
        run.proc.kill()
        run.end()
        return
    x0, y0, x1, y1 = st['pane']
    ppp = st['ppp']
    mid = (int((x0 + x1) / 2 * ppp), int((y0 + y1) / 2 * ppp))
    cam = st['camera']
    check(abs(cam['yaw'] - 0.7) < 1e-4 and abs(cam['pitch'] + 0.5) < 1e-4, f'the camera starts at its reset angle ({cam})')
    check(np.allclose(cam['sphere'][:3], centre, atol=1e-3) and abs(cam['sphere'][3] - radius) < 1e-3,
          f'the fitted sphere is the box of the three STLs: {centre.tolist()}, {radius:.4f} (got {cam["sphere"]})')
    drag(w.id, mid, (-70, 50), env)
    run.go('go1')
    st = run.json()
    front = at_front(st, 'TARGET')
    scale = st['scale'] if st else 1.0
    img = image(ppm['target'])
    Image.fromarray(img.astype(np.uint8)).save(shots['target'])
    if front:
        want = 0.45 * min(x1 - x0, y1 - y0) / radius * cam['zoom']
        check(abs(scale - want) < 1e-4 * want, f'the scale is 0.45 × the pane\'s short side ÷ the sphere radius ({want} vs {scale})')
        px, py = screen_of(st, tcentre)
        cx, cy = int(round(px - 0.5)), int(round(py - 0.5))
        sil = silhouette(img, cx, cy, int(60 * scale * ppp))
        rx, rz = extent[0] * scale * ppp, extent[2] * scale * ppp
        check(sil is not None and abs(sil[0] - rx) <= 1.0 and abs(sil[1] - rz) <= 1.0,
              f'TARGET\'s silhouette radius is its extent × scale within 1 px ({rx:.2f}, {rz:.2f} px; got {sil})')
        r25 = 25.0 * scale * ppp
        check(sil is not None and abs(sil[0] - r25) <= 0.03 * r25,
              f'TARGET\'s silhouette radius is 25 mm × scale within 3 % ({r25:.2f} px; got {sil})')
        if sil is not None:
            R = sil[0]
            # The surface-nets mesh of the contours carries the CT's voxel terraces in its normals,
            # so one row of pixels ripples (by up to 40 levels on the phantom) and even the median
            # red on rings about the centre steps up by a few levels at the terraces: it never
            # rises by more than the 10 levels the head-light formula is held to.
            for sign in (1, -1):
                reds = [int(img[cy, cx + sign * k, 0]) for k in range(0, int(R * 0.95))]
                raw = max([reds[k] - reds[k - 1] for k in range(1, len(reds))] + [0])
                print(f'note red along the centre row, side {sign}: largest single-pixel rise {raw} levels')
            angles = np.linspace(0, 2 * np.pi, 90, endpoint=False)
            rings = []
            for k in range(0, int(R * 0.95)):
                xs = np.clip(np.round(cx + k * np.cos(angles)).astype(int), 0, img.shape[1] - 1)
                ys = np.clip(np.round(cy + k * np.sin(angles)).astype(int), 0, img.shape[0] - 1)
                rings.append(float(np.median(img[ys, xs, 0])))
            rises = [k for k in range(1, len(rings)) if rings[k] > rings[k - 1] + 10]
            print(f'note largest rise of the ring medians: {max([rings[k] - rings[k - 1] for k in range(1, len(rings))] + [0])}')
            check(not rises, f'the median red on rings never rises by more than 10 levels from the centre to the rim (rises at {rises}; '
                  f'{[round(v) for v in rings]})')
            for rho in (0.0, 0.3, 0.5, 0.7, 0.9):
                want_r = 255 * (0.7 * math.sqrt(1 - rho * rho) + 0.3)
                p = img[cy, cx + int(round(rho * R))]
                check(abs(p[0] - want_r) <= 10 and p[1] <= 10 and p[2] <= 10,
                      f'at ρ = {rho} the red is 255 × (0.7√(1−ρ²) + 0.3) = {want_r:.1f} within 10 (got {p.tolist()})')
            outside = [img[cy, cx + s * k] for s in (1, -1) for k in range(int(R * 1.1) + 2, int(R * 1.6))]
            outside += [img[cy + s * k, cx] for s in (1, -1) for k in range(int(R * 1.1) + 2, int(R * 1.6))]
            check(all(int(p.max()) == 0 for p in outside), 'black outside the silhouette')
        cf = image(ppm['cord_front'])[cy, cx]
        check(cf[0] > 200 and cf[1] < 10, f'CORD shown, at yaw 0: red at the centre (got {cf.tolist()})')
        mf = image(ppm['mix_front'])[cy, cx]
        check(mf[0] > mf[1] + 40 and mf[1] > 20, f'opacity 0.5, at yaw 0: TARGET\'s red over CORD\'s yellow (got {mf.tolist()})')
    st = run.json()
    drag(w.id, mid, (314, 0), env)
    run.go('go2')
    st = run.json()
    cam = st['camera'] if st else None
    check(cam is not None and abs(cam['yaw'] - 3.14) < 1e-3, f'a 314-point drag turned the view half round ({cam})')
    if front and st:
        # At yaw 3.14 screen x mirrors about the sphere's centre.
        c = st['camera']['sphere']
        bx = (st['centre'][0] - (tcentre[0] - c[0]) * st['scale']) * ppp
        bxi = int(round(bx - 0.5))
        back = image(ppm['cord_back'])
        Image.fromarray(back.astype(np.uint8)).save(shots['cord_back'])
        cb = back[cy, bxi]
        check(cb[0] > 200 and cb[1] > 200 and cb[2] < 10, f'after the 314-point drag, yellow at the centre (got {cb.tolist()})')
        mb = image(ppm['mix_back'])[cy, bxi]
        check(mb[0] > mb[1] + 20 and mb[1] > 60, f'opacity 0.5, from behind: CORD\'s yellow over TARGET\'s red (got {mb.tolist()})')
    st = run.json()
    drag(w.id, mid, (-314, 0), env)
    run.go('go3')
    st = run.json()
    if at_front(st, 'isodose') and st.get('iso_meshes'):
        check(st['iso_meshes'][0] == 1, f'one isodose shell (got {st["iso_meshes"]})')
        rd = [f for f in os.listdir(phantom) if f.startswith('RD')]
        ds = pydicom.dcmread(os.path.join(phantom, rd[0]))
        arr = ds.pixel_array.astype(np.float64) * float(ds.DoseGridScaling)
        k, r, cidx = np.unravel_index(int(np.argmax(arr)), arr.shape)
        ipp = [float(v) for v in ds.ImagePositionPatient]
        sp = [float(v) for v in ds.PixelSpacing]
        offs = [float(v) for v in ds.GridFrameOffsetVector]
        peak = (ipp[0] + cidx * sp[1], ipp[1] + r * sp[0], ipp[2] + offs[k])
        voxel = max(sp[0], sp[1], abs(offs[1] - offs[0]) if len(offs) > 1 else 0)
        img = image(ppm['iso'])
        Image.fromarray(img.astype(np.uint8)).save(shots['iso'])
        px, py = screen_of(st, peak)
        cx, cy = int(round(px - 0.5)), int(round(py - 0.5))
        sil = silhouette(img, cx, cy, int(60 * st['scale'] * ppp))
        want = math.sqrt(800 * math.log(2)) * st['scale'] * ppp
        tol = voxel * st['scale'] * ppp
        check(sil is not None and abs(sil[0] - want) <= tol and abs(sil[1] - want) <= tol,
              f'the 50 % shell\'s silhouette radius is 23.5 mm × scale within a dose voxel ({want:.2f} ± {tol:.2f} px; got {sil})')
    else:
        check(False, f'the isodose shell was meshed ({st})')
    st = run.json()
    check(st is not None and st.get('reg_meshes') and st['reg_meshes'][0] >= 1,
          f'B\'s structures are carried into A\'s view ({st and st.get("reg_meshes")})')
    if st and front:
        img = image(ppm['reg'])
        Image.fromarray(img.astype(np.uint8)).save(shots['reg'])
        px, py = screen_of(st, tcentre)
        cx, cy = int(round(px - 0.5)), int(round(py - 0.5))
        got = img[cy, cx]
        # CORD's yellow at alpha int(0.55 × 255) = 140 over TARGET's full red, twice: the carried
        # cylinder's near and far sides both lie in front of TARGET; the head-light is 1 on all of
        # them at the centre.
        a_ = 140 / 255.0
        want = (255.0, 255 * (1 - (1 - a_) ** 2), 0.0)
        check(all(abs(g - v) <= 6 for g, v in zip(got, want)),
              f'B\'s CORD in its yellow at the registered opacity over A\'s TARGET ({[round(v) for v in want]}; got {got.tolist()})')
        side = img[cy, cx + int(round(14 * st['scale'] * ppp))]
        check(side[0] > 200 and side[1] < 10, f'beside B\'s CORD, A\'s TARGET alone in red (got {side.tolist()})')
    run.end()


def fourd_checks(a, env, tmp, out):
    fourd = os.path.join(tmp, 'fourd')
    tool([a.dev, 'gen-test-data', '--4d', '10', fourd], env)
    gif = os.path.join(tmp, 'run.gif')
    script = os.path.join(tmp, 'fourd.txt')
    with open(script, 'w') as f:
        f.write('\n'.join([
            f'start {fourd}', 'settle', 'frame 5', 'd3-pane A max', 'frame 5', 'd3-wait A', 'frame 3', 'd3-print A',
            f'wait-file {tmp}/unfolded', 'frame 5', 'd3-print A', 'd3-wait-phases A', 'd3-print A',
            'speed phases 4', f'record gif {gif}', f'wait-file {tmp}/pressed', 'd3-print A', 'wait-record',
            'd3-print A', 'quit']) + '\n')
    run = Run(a.ui, script, env, tmp)
    d, w = find_window(os.environ.get('DISPLAY', ''), 'Quorvia: Viewer', run.proc.pid, timeout=90)
    check(w is not None, '4D: the viewer window is up')
    st = run.json()
    ok = w is not None and st is not None and st.get('buttons') and len(st['buttons']) >= 2
    check(ok, f'4D: the pane is drawn with its bar ({st and st.get("buttons")})')
    if not ok:
        run.proc.kill()
        run.end()
        return
    ppp = st['ppp']

    # The toolkit reads the pointer when a frame starts, and a frame of this pane can take seconds
    # under a sanitizer: the pointer stays on a pressed button until the viewer has printed its
    # state after the click, and only then moves away.
    def press(b):
        x, y = int((b[0] + b[2]) / 2 * ppp), int((b[1] + b[3]) / 2 * ppp)
        click_held(w.id, (x, y), env, hold=0.5)

    def away():
        move(w.id, (5, 5), env)

    if len(st['buttons']) == 2:
        press(st['buttons'][1])  # unfold the bar
    run.go('unfolded')
    st = run.json()
    away()
    ok = st is not None and len(st.get('buttons') or []) == 8
    check(ok, f'4D: the unfolded bar has 8 buttons in a 4D group ({st and st.get("buttons")})')
    if not ok:
        run.proc.kill()
        run.end()
        return
    press(st['buttons'][7])  # Prepare
    st = run.json()
    away()
    check(st is not None and st['phases'] == [10, 10], f'4D: "Prepare" meshed 10 / 10 phases ({st and st.get("phases")})')
    press(st['buttons'][6])  # ▶4D
    run.go('pressed')
    st = run.json()
    away()
    check(st is not None, '4D: the run was started from the pane')
    end = run.json(timeout=240)
    check(end is not None, f'4D: the recording ended ({end})')
    run.end()
    frames, distinct, size = 0, 0, None
    if os.path.exists(gif):
        im = Image.open(gif)
        frames, size = im.n_frames, im.size
        seen = set()
        for i in range(frames):
            im.seek(i)
            seen.add(im.convert('RGB').tobytes())
        distinct = len(seen)
        shutil.copy(gif, os.path.join(out, f'd3_{a.backend}_fourd.gif'))
    check(frames == 10, f'4D: ▶4D from the pane, recorded, gives 10 frames (got {frames})')
    x0, y0, x1, y1 = st['pane'] if st and st.get('pane') else (0, 0, 0, 0)
    check(size == (round((x1 - x0) * ppp), round((y1 - y0) * ppp)), f'4D: the frames are the pane ({size}; pane {st and st.get("pane")})')
    # The target breathes there and back: phases i and 10 - i look alike, the others differ.
    check(distinct >= 5, f'4D: the surfaces follow the phases ({distinct} distinct frames of {frames})')


def main():
    with Session('d3', ('xdotool',)) as s:
        a, disp, tmp, env = s.args, s.disp, s.tmp, s.env
        os.environ['DISPLAY'] = disp
        phantom = os.path.join(tmp, 'phantom')
        tool([a.dev, 'gen-test-data', phantom], env)
        target_checks(a, env, tmp, a.out, phantom)
        fourd_checks(a, env, tmp, a.out)
    exit_with_checks()


if __name__ == '__main__':
    main()
