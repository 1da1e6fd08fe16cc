#!/usr/bin/env python3
"""The Image registration section on a real display, under Xvfb with Mesa: the phantom in A and a
copy moved by (+5, -3, 0) mm in B; a click on "▶ Register" at the position `rects` reports runs
the rigid registration, whose result row names the method and the two images. The fused axial
pane of A at blend 1 (B carried through the transform) must look like A itself, much closer to it
than B's own pane is; "Show the deformation field" must draw coloured arrows over it. The
screenshots are written for a person to look at.

usage: reg_sections_xvfb.py --ui QRV_UI --dev QRV_DEV --out FOLDER"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gui_xvfb import check, click, exit_with_checks, find_window, next_json, start_xvfb, tool  # noqa: E402
from gui_windows_xvfb import finish, script_run  # noqa: E402


def read_ppm(path):
    """(width, height, bytes) of a binary PPM."""
    with open(path, 'rb') as f:
        data = f.read()
    fields, at = [], 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b'#':
            at = data.index(b'\n', at)
            continue
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    if fields[0] != b'P6':
        raise ValueError(f'{path} is not a binary PPM')
    w, h = int(fields[1]), int(fields[2])
    return w, h, data[at + 1:at + 1 + 3 * w * h]


def region(ppm, rect):
    """The pixels of a screen rectangle (x0, y0, x1, y1), row by row, as (r, g, b) tuples."""
    w, h, px = ppm
    x0, y0, x1, y1 = (int(round(v)) for v in rect)
    x0, y0, x1, y1 = max(0, x0 + 4), max(0, y0 + 24), min(w, x1 - 4), min(h, y1 - 4)  # inside the pane's frame
    out = []
    for y in range(y0, y1):
        row = px[3 * (y * w + x0):3 * (y * w + x1)]
        out.extend(tuple(row[i:i + 3]) for i in range(0, len(row), 3))
    return out


def mean_diff(a, b):
    n = min(len(a), len(b))
    if n == 0:
        return -1.0
    return sum(abs(p[0] - q[0]) + abs(p[1] - q[1]) + abs(p[2] - q[2]) for p, q in zip(a[:n], b[:n])) / (3.0 * n)


def coloured(pixels):
    return sum(1 for r, g, b in pixels if max(r, g, b) - min(r, g, b) > 60)


def wait_json(proc, key, timeout=600):
    deadline = time.time() + timeout
    while time.time() < deadline:
        j = next_json(proc)
        if j is None:
            return None
        if key in j:
            return j
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--ui', required=True)
    ap.add_argument('--dev', required=True)
    ap.add_argument('--out', required=True)
    a = ap.parse_args()
    for prog in ('Xvfb', 'xdotool'):
        if shutil.which(prog) is None:
            sys.exit(f'{prog} is not installed')
    os.makedirs(a.out, exist_ok=True)
    xvfb, disp = start_xvfb()
    tmp = tempfile.mkdtemp(prefix='qrv-reg-sections-')
    proc = None
    try:
        env = dict(os.environ)
        env.update(DISPLAY=disp, XDG_CONFIG_HOME=os.path.join(tmp, 'cfg'), XDG_DATA_HOME=os.path.join(tmp, 'data'),
                   LIBGL_ALWAYS_SOFTWARE='1')
        env['ASAN_OPTIONS'] = (env.get('ASAN_OPTIONS', '') + ':detect_leaks=0').lstrip(':')
        phantom, moved = os.path.join(tmp, 'phantom'), os.path.join(tmp, 'moved')
        tool([a.dev, 'gen-test-data', phantom, '--no-extras'], env)
        tool([a.dev, 'simulate', phantom, moved, '--shift', '5,-3,0', '--rotate', '0,0,0'], env)
        go = os.path.join(tmp, 'go')
        shots = {n: os.path.join(a.out, f'reg_{n}.ppm') for n in ('fused', 'arrows', 'plain')}
        proc = script_run(a.ui, [f'start {phantom}', f'sections-load B {moved}', 'settle', 'sections-open', 'frame 30',
                                 'rects', f'wait-file {go}', 'frame 5', 'reg-wait', 'frame 30', 'sections-print',
                                 f'shot {shots["fused"]}', 'reg field show on', 'frame 20', f'shot {shots["arrows"]}',
                                 'reg field show off', 'sections-fusion off', 'frame 20', f'shot {shots["plain"]}',
                                 'sections-print', 'quit'], env, tmp)
        d, w = find_window(disp, 'Quorvia: Viewer', proc.pid, timeout=120)
        check(w is not None, 'the viewer window opens')
        rects = wait_json(proc, 'reg/▶ Register')
        check(rects is not None, 'the Image registration section shows "▶ Register"')
        if w is not None and rects is not None:
            r = rects['reg/▶ Register']
            click(hex(w.id), (int(r[0] + 10), int((r[1] + r[3]) / 2)), env)
        open(go, 'w').close()
        first = wait_json(proc, 'result_label')
        check(first is not None and first['result_label'] == '✔ Rigid - Euler 6-DOF (elastix, ASGD)  (B · 1 ▶ A · 1)',
              f'the click ran the rigid registration ({first and first["result_label"]})')
        check(first is not None and first['fusion_on'], 'the fusion overlay is on after the run')
        second = wait_json(proc, 'result_label')
        out, err = finish(proc, timeout=300)
        check(proc.returncode == 0, f'the scripted viewer ends cleanly ({proc.returncode}: {err.strip()[-300:]})')
        if first is None or second is None or not all(os.path.exists(p) for p in shots.values()):
            check(False, 'the screenshots were taken')
            return
        axial = {p['ws']: (p['min'][0], p['min'][1], p['max'][0], p['max'][1]) for p in second['panes'] if p['kind'] == 0}
        check(0 in axial and 1 in axial, 'both workspaces show an axial pane')
        if 0 not in axial or 1 not in axial:
            return
        fused, arrows, plain = (read_ppm(shots[n]) for n in ('fused', 'arrows', 'plain'))
        fa, pa, pb = region(fused, axial[0]), region(plain, axial[0]), region(plain, axial[1])
        near, far = mean_diff(fa, pa), mean_diff(pa, pb)
        check(far > 1.0, f'B\'s own pane differs from A\'s (mean {far:.2f} levels): the images are apart')
        check(0 <= near < 0.35 * far,
              f'A\'s fused pane at blend 1 looks like A (mean {near:.2f} levels against {far:.2f} for B\'s pane)')
        n_arrows = coloured(region(arrows, axial[0])) - coloured(fa)
        check(n_arrows > 50, f'"Show the deformation field" draws coloured arrows ({n_arrows} more coloured pixels)')
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
        xvfb.kill()
        xvfb.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == '__main__':
    main()
    exit_with_checks()
