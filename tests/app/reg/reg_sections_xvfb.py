#!/usr/bin/env python3
"""The Image registration section on a real display, under Xvfb with Mesa: the phantom in A and a
copy moved by (+5, -3, 0) mm in B; a click on "▶ Register" at the position `rects` reports runs
the rigid registration, whose result row names the method and the two images. The fused axial
pane of A at blend 1 (B carried through the transform) must look like A itself, much closer to it
than B's own pane is; "Show the deformation field" must draw coloured arrows over it. "⇄ Propagate structures" and
"▶ Propagate" then carry B's TARGET onto A, where its outline must lie within a pixel (beyond the
half voxel by which a contour rebuilt from voxels steps) of A's own TARGET. The run report's "📋 Copy" must put
the report's tab-separated text on the X clipboard (read back through the CLIPBOARD selection); the
registration's matrix editor must copy its sixteen numbers there as it writes them, and its
"📥 Paste" must take a matrix that this script holds on the CLIPBOARD. The screenshots are written
for a person to look at.

usage: reg_sections_xvfb.py --ui QRV_UI --dev QRV_DEV --out FOLDER"""
import math
import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from gui_xvfb import (check, click, clipboard, ClipboardOwner, exit_with_checks, find_window, finish,  # noqa: E402
                      next_json, script_run, Session, tool, wait_clipboard, wheel)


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


def outline(base, shot, rect):
    """The pixels of a pane that differ between two screenshots, as (x, y)."""
    w, _, _ = base
    x0, y0, x1, y1 = (int(round(v)) for v in rect)
    a, b = region(base, rect), region(shot, rect)
    width = min(w, x1 - 4) - max(0, x0 + 4)
    return {(i % width, i // width) for i, (p, q) in enumerate(zip(a, b)) if p != q}


def within(points, others, radius):
    """The share of points with one of others no more than radius pixels away on each axis."""
    if not points:
        return 0.0
    hit = sum(1 for x, y in points
              if any((x + dx, y + dy) in others for dx in range(-radius, radius + 1) for dy in range(-radius, radius + 1)))
    return hit / len(points)


def wait_json(proc, key, timeout=600):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        j = next_json(proc)
        if j is None:
            return None
        if key in j:
            return j
    return None


def press(proc, w, env, name, gos):
    """Clicks the named item at its rectangle. Each go file of gos ends one round, in which the viewer
    has printed its rects after a few frames; an item outside the window is first brought to its
    middle with the wheel, the points per notch measured from the round before. True once clicked;
    every go file is written either way, so that the viewer goes on."""
    height = w.get_geometry().height if w is not None else 0
    step, last, done = 60.0, None, False
    for go in gos:
        rects = next_json(proc) or {}
        r = rects.get(name)
        if not done and w is not None and r is not None:
            x, cy = int(r[0] + min(10, (r[2] - r[0]) / 2)), (r[1] + r[3]) / 2
            if r[1] >= 100 and r[3] <= height - 40:
                click(hex(w.id), (x, int(cy)), env)
                done = True
            else:
                if last is not None and abs(cy - last[0]) > 1:
                    step = abs(cy - last[0]) / abs(last[1])
                notches = int(round((cy - height / 2) / step)) or (1 if cy > height / 2 else -1)
                wheel(hex(w.id), (x, height // 2), notches, env)
                last = (cy, notches)
        open(go, 'w').close()
    return done


def matrix_numbers(text):
    """The matrix text's numbers when it is four lines of four, each with six decimals; else None."""
    rows = text.split('\n') if text else []
    cells = [row.split(' ') for row in rows]
    if len(rows) != 4 or any(len(c) != 4 for c in cells):
        return None
    if not all(re.fullmatch(r'-?\d+\.\d{6}', v) for c in cells for v in c):
        return None
    return [float(v) for c in cells for v in c]


def main():
    with Session('reg-sections', ('xdotool',), backend=False) as s:
        a, disp, tmp, env = s.args, s.disp, s.tmp, s.env
        phantom, moved = os.path.join(tmp, 'phantom'), os.path.join(tmp, 'moved')
        tool([a.dev, 'gen-test-data', phantom, '--no-extras'], env)
        tool([a.dev, 'simulate', phantom, moved, '--shift', '5,-3,0', '--rotate', '0,0,0'], env)
        go, go2, go2b, go3 = (os.path.join(tmp, n) for n in ('go', 'go2', 'go2b', 'go3'))
        # Clicks through the X pointer at the printed rects, with rounds to scroll them into view.
        presses = ('prop/📋 Copy', 'reg/Transform matrix', 'reg_matrix/use', 'reg_matrix/📋 Copy',
                   'reg_matrix/📥 Paste')
        gos = {n: [os.path.join(tmp, f'press{i}_{k}') for k in range(4)] for i, n in enumerate(presses)}

        def rounds(n):
            return [line for g in gos[n] for line in ('frame 10', 'rects', f'wait-file {g}')]

        names = ('fused', 'arrows', 'plain', 'none', 'own', 'landed')
        shots = {n: os.path.join(a.out, f'reg_{n}.ppm') for n in names}
        proc = script_run(a.ui, [f'start {phantom}', f'sections-load B {moved}', 'settle', 'sections-open', 'frame 30',
                                 'rects', f'wait-file {go}', 'frame 5', 'reg-wait', 'frame 30', 'sections-print',
                                 f'shot {shots["fused"]}', 'reg field show on', 'frame 20', f'shot {shots["arrows"]}',
                                 'reg field show off', 'sections-fusion off', 'frame 20', f'shot {shots["plain"]}',
                                 'sections-print', 'rects', f'wait-file {go2}', 'frame 20', 'rects',
                                 f'wait-file {go2b}', 'frame 10', 'sections-solo-prop',
                                 # B's TARGET carried onto A as contours of A's own set.
                                 'prop target other', 'prop landing 1', 'prop tick 1', 'frame 20', 'rects',
                                 f'wait-file {go3}', 'frame 5',
                                 'prop-wait', 'frame 10', 'sections-rois A 0000', 'frame 10', f'shot {shots["none"]}',
                                 'sections-rois A 0100', 'frame 10', f'shot {shots["own"]}', 'sections-rois A 0001',
                                 'frame 10', f'shot {shots["landed"]}',
                                 *rounds('prop/📋 Copy'), 'frame 10', 'sections-print',
                                 # The registration's matrix editor, through both sections' panel.
                                 'sections-open', 'frame 20', *rounds('reg/Transform matrix'),
                                 *rounds('reg_matrix/use'), *rounds('reg_matrix/📋 Copy'), 'frame 10',
                                 'sections-print', *rounds('reg_matrix/📥 Paste'), 'frame 10', 'sections-print',
                                 'quit'], env, tmp)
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
        # "⇄ Propagate structures" opens the propagation section aimed at the moving image.
        name = 'reg/⇄ Propagate structures'
        rects = wait_json(proc, name)
        height = w.get_geometry().height if w is not None else 0
        if w is not None and rects is not None and rects[name][3] > height - 10:
            # Below the window: the module panel is scrolled with the wheel first.
            r = rects[name]
            wheel(hex(w.id), (int(r[0] + 10), height // 2), 15, env)
        open(go2, 'w').close()
        rects = wait_json(proc, name)
        check(rects is not None and rects[name][3] <= height, f'"{name[4:]}" is in view')
        if w is not None and rects is not None:
            r = rects[name]
            click(hex(w.id), (int(r[0] + 10), int((r[1] + r[3]) / 2)), env)
        open(go2b, 'w').close()
        rects = wait_json(proc, 'prop/▶ Propagate', timeout=120)
        check(rects is not None, 'the propagation section offers "▶ Propagate"')
        if w is not None and rects is not None:
            r = rects['prop/▶ Propagate']
            click(hex(w.id), (int(r[0] + 10), int((r[1] + r[3]) / 2)), env)
        open(go3, 'w').close()
        # The last run's report through the X clipboard: exactly the text the report exports.
        check(press(proc, w, env, 'prop/📋 Copy', gos['prop/📋 Copy']), 'the run report\'s "📋 Copy" is clicked')
        state = next_json(proc) or {}
        tsv = state.get('tsv')
        check(isinstance(tsv, str) and 'TARGET' in tsv,
              f'the viewer prints the report\'s tab-separated text, with the carried TARGET ({tsv!r})')
        if isinstance(tsv, str):
            got = wait_clipboard(disp, tsv)
            check(got == tsv, f'the CLIPBOARD holds the report\'s tab-separated text ({got!r})')
        else:
            print(f'note: the CLIPBOARD holds {clipboard(disp)!r}')
        # The matrix editor: its copy writes the registration's matrix with six decimals; its paste
        # reads a matrix held on the CLIPBOARD by this script (bracketed, with typographic minus signs).
        check(press(proc, w, env, 'reg/Transform matrix', gos['reg/Transform matrix']),
              '"Transform matrix" is unfolded')
        check(press(proc, w, env, 'reg_matrix/use', gos['reg_matrix/use']), '"Use this matrix" is ticked')
        check(press(proc, w, env, 'reg_matrix/📋 Copy', gos['reg_matrix/📋 Copy']),
              'the matrix editor\'s "📋 Copy" is clicked')
        state = next_json(proc) or {}
        shown = state.get('matrix')
        numbers = matrix_numbers(shown)
        check(numbers is not None and abs(numbers[3] - 5.0) < 1.0 and abs(numbers[7] + 3.0) < 1.0,
              f'the editor holds the registration\'s matrix, a shift of about (5, -3, 0) mm ({shown!r})')
        if shown is not None:
            got = wait_clipboard(disp, shown)
            check(got == shown and matrix_numbers(got) is not None,
                  f'the CLIPBOARD holds the sixteen numbers with six decimals as the editor writes them ({got!r})')
        pasted = '[0, \u22121, 0, 12.5; 1, 0, 0, \u22127.25; 0, 0, 1, 3; 0, 0, 0, 1]'
        expected = ('0.000000 -1.000000 0.000000 12.500000\n1.000000 0.000000 0.000000 -7.250000\n'
                    '0.000000 0.000000 1.000000 3.000000\n0.000000 0.000000 0.000000 1.000000')
        owner = ClipboardOwner(disp, pasted)
        try:
            check(owner.owned, 'this script holds the CLIPBOARD selection')
            check(press(proc, w, env, 'reg_matrix/📥 Paste', gos['reg_matrix/📥 Paste']),
                  'the matrix editor\'s "📥 Paste" is clicked')
            state = next_json(proc) or {}
        finally:
            owner.stop()
        check(owner.served > 0, f'the viewer asked this script for the CLIPBOARD text ({owner.served} times)')
        check(state.get('matrix') == expected, f'the editor took the pasted matrix ({state.get("matrix")!r})')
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
        if not all(os.path.exists(shots[n]) for n in ('none', 'own', 'landed')):
            check(False, 'the propagation screenshots were taken')
            return
        none, own, landed = (read_ppm(shots[n]) for n in ('none', 'own', 'landed'))
        own_px, landed_px = outline(none, own, axial[0]), outline(none, landed, axial[0])
        check(len(own_px) > 50 and len(landed_px) > 50,
              f'both outlines are drawn ({len(own_px)} and {len(landed_px)} pixels)')
        # The carried structure is rebuilt from voxels: its outline steps by up to half a voxel.
        x0, y0, x1, y1 = axial[0]
        (nx, ny, _), (sx, sy, _) = second['a_dims'], second['a_spacing']
        scale = min((x1 - x0) / (nx * sx), (y1 - y0 - 20) / (ny * sy))
        radius = int(math.ceil(0.5 * max(sx, sy) * scale + 1.0))
        near = within(landed_px, own_px, radius)
        check(near >= 0.95, f'the TARGET carried from B lies within {radius} px (1 px beyond half a voxel) of A\'s '
                            f'own TARGET ({100 * near:.1f} % of it)')


if __name__ == '__main__':
    main()
    exit_with_checks()
