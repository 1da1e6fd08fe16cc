#!/usr/bin/env python3
"""Drawing in the real viewer window under Xvfb with Mesa, by X pointer events at the tool buttons
whose rectangles a `qrv-ui --display` script prints and at voxel positions of the axial pane.

- A Polygon of four clicks round the middle of the phantom's axial slice, closed by a right click,
  lands as a new structure "ROI 1" whose outline is drawn in (255, 89, 94) within 1 px of the
  clicked square's edges; Ctrl+Z takes it away again (the structure is left empty, the pixels lose
  the colour).
- A Paint drag with the brush makes "Seg 1" and tints the pixels under the stroke's disc, while
  pixels one and a half brush radii and more away keep their value.
- The Paint row's erase switch, clicked, makes the same drag (no Alt held) take every painted voxel
  away again: the pixels under the stroke are as before the paint.
Screenshots of each step are written to the output folder.

usage: draw_xvfb.py --ui QRV_UI --dev QRV_DEV --out FOLDER"""
import os
import sys

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'support'))
from gui_xvfb import (centre, check, click, drag as pointer_drag, exit_with_checks, find_prefix,  # noqa: E402
                      finish, gate_line, move, next_json, open_gate, run, script_run, Session, tool)

OUTLINE = (255, 89, 94)


def shoot(wid, path, env):
    """A screenshot of the window as an RGB array (None when `import` fails)."""
    if run(['import', '-window', wid, path], env).returncode != 0 or not os.path.exists(path):
        return None
    return np.asarray(Image.open(path).convert('RGB'), dtype=np.int32)


def to_screen(view, i, j):
    """Window position of axial voxel (i, j): pixel centres at (index + 0.5) of the image rectangle."""
    x0, y0, x1, y1 = view['image']
    w, h = view['size']
    return x0 + (i + 0.5) * (x1 - x0) / w, y0 + (j + 0.5) * (y1 - y0) / h


def near_colour(img, x, y, colour, reach=1, tol=40):
    """Whether a pixel within `reach` px of (x, y) has the colour (each channel within tol: a
    line of 1.8 px falling between two pixel rows covers each of them by about nine tenths)."""
    xi, yi = int(round(x)), int(round(y))
    win = img[max(0, yi - reach):yi + reach + 1, max(0, xi - reach):xi + reach + 1]
    return bool((np.abs(win - np.array(colour)).max(axis=2) <= tol).any())


def tinted(p):
    return max(p) - min(p) > 12


def expect_json(proc, key, what):
    j = next_json(proc)
    check(j is not None and key in j, f'{what} ({j if j is None else list(j)[:6]})')
    return j if j is not None and key in j else None


def drag(wid, a, b, env, steps=8):
    """A primary-button drag from a to b in steps, each seen by a frame of the viewer."""
    pointer_drag(wid, [(int(a[0] + (b[0] - a[0]) * k / steps), int(a[1] + (b[1] - a[1]) * k / steps))
                       for k in range(steps + 1)], env)


def phantom_session(name, programs, gates, script, body):
    """A check on the phantom in the real window: reads --ui, --dev and --out, starts Xvfb, writes
    the phantom, runs the `qrv-ui --display` script `script(phantom, go)` (go: the gate files its
    wait-file lines wait for) and hands `body(a, env, proc, go)` the running viewer. A RuntimeError
    of the body is a failed check; at the end every gate opens and the run must end cleanly."""
    with Session(name, programs, backend=False) as s:
        a, env, tmp = s.args, s.env, s.tmp
        proc = None
        go = [os.path.join(tmp, f'go{i}') for i in range(gates)]
        try:
            phantom = os.path.join(tmp, 'phantom')
            tool([a.dev, 'gen-test-data', phantom], env)
            proc = script_run(a.ui, script(phantom, go), env, tmp)
            body(a, env, proc, go, s.disp)
        except RuntimeError as e:
            check(False, str(e))
        finally:
            for g in go:
                open(g, 'w').close()
            if proc is not None:
                out, err = finish(proc)
                check(proc.returncode == 0, f'the scripted viewer ends cleanly ({proc.returncode}: {err.strip()[-300:]})')
    exit_with_checks()


def main():
    def script(phantom, go):
        return [f'start {phantom}', 'settle', 'frame 10', 'rects', f'wait-file {go[0]}', 'frame 10', 'rects',
                f'wait-file {go[1]}', 'frame 10', 'view A 0', f'wait-file {go[2]}', 'frame 10', 'draw-dump A',
                f'wait-file {go[3]}', 'frame 10', 'draw-dump A', f'wait-file {go[4]}', 'frame 10',
                f'wait-file {go[5]}', 'frame 10', 'draw-dump A', 'rects', f'wait-file {go[6]}', 'frame 10',
                'draw-dump A', f'wait-file {go[7]}', 'quit']

    def body(a, env, proc, go, disp):
        d, w = find_prefix(disp, 'Quorvia')
        check(w is not None, 'the viewer window is up')
        first = expect_json(proc, '✏ Draw structure', 'the tools row\'s button is drawn') if w is not None else None
        if first is None:
            raise RuntimeError('no window or no tools button')
        wid = hex(w.id)
        click(wid, centre(first['✏ Draw structure']), env)
        open_gate(proc, go[0])
        tools = expect_json(proc, 'tool Polygon', 'the unfolded row shows the Polygon and Paint tools')
        if tools is None or 'tool Paint' not in tools:
            raise RuntimeError('no tool buttons')
        click(wid, centre(tools['tool Polygon']), env)
        open_gate(proc, go[1])
        view = (expect_json(proc, 'view', 'the axial pane\'s geometry') or {}).get('view')
        if view is None:
            raise RuntimeError('no view')
        nx, ny = view['dims'][0], view['dims'][1]
        half = max(4, nx // 8)
        ci, cj = nx // 2, ny // 2
        corners = [(ci - half, cj - half), (ci + half, cj - half), (ci + half, cj + half), (ci - half, cj + half)]
        screen = [to_screen(view, i, j) for i, j in corners]
        before = shoot(wid, os.path.join(a.out, 'draw_before.png'), env)
        for p in screen:
            click(wid, (int(round(p[0])), int(round(p[1]))), env)
        click(wid, (int(round(screen[0][0])), int(round(screen[0][1]))), env, button=3)
        open_gate(proc, go[2])
        dump = expect_json(proc, 'rois', 'the structures after the polygon') or {}
        rois = dump.get('rois', {}).get('sets', [{}])[dump.get('rois', {}).get('set', 0)].get('rois', []) if dump else []
        made = [r for r in rois if r['name'] == 'ROI 1']
        check(len(made) == 1 and made[0]['contours'] == 1 and made[0]['colour'] == list(OUTLINE),
              f'the polygon lands as one contour of "ROI 1" in {OUTLINE} ({made})')
        # Probes along each edge of the clicked square, away from its corners.
        probes = []
        for k in range(4):
            (xa, ya), (xb, yb) = screen[k], screen[(k + 1) % 4]
            for f in (0.25, 0.5, 0.75):
                probes.append((xa + (xb - xa) * f, ya + (yb - ya) * f))
        drawn = shoot(wid, os.path.join(a.out, 'draw_polygon.png'), env)
        check(drawn is not None, 'a screenshot with the polygon drawn')
        if drawn is not None:
            hits = [near_colour(drawn, x, y, OUTLINE) for x, y in probes]
            check(all(hits), f'the outline is drawn in {OUTLINE} within 1 px of each edge ({hits})')
            if before is not None:
                check(not any(near_colour(before, x, y, OUTLINE) for x, y in probes),
                      'before the polygon no probe shows that colour')
        # Through the XTEST keyboard, so that the modifier's state is real: the window takes the focus.
        # The viewer reads the modifier's state per frame: each key step is taken before the next.
        move(wid, (5, 5), env)
        key = run(['xdotool', 'windowfocus', '--sync', wid], env)
        for step in ('keydown ctrl', 'key z', 'keyup ctrl'):
            if key.returncode == 0:
                key = run(['xdotool'] + step.split(), env)
                proc.ui.taken(step)
        check(key.returncode == 0, f'xdotool sends Ctrl+Z ({key.stderr.strip()})')
        open_gate(proc, go[3])
        dump = expect_json(proc, 'rois', 'the structures after Ctrl+Z') or {}
        rois = dump.get('rois', {}).get('sets', [{}])[dump.get('rois', {}).get('set', 0)].get('rois', []) if dump else []
        made = [r for r in rois if r['name'] == 'ROI 1']
        check(len(made) == 1 and made[0]['contours'] == 0, f'Ctrl+Z takes the contour away ({made})')
        undone = shoot(wid, os.path.join(a.out, 'draw_undone.png'), env)
        if undone is not None:
            left = [near_colour(undone, x, y, OUTLINE) for x, y in probes]
            check(not any(left), f'after Ctrl+Z no probe shows {OUTLINE} ({left})')

        # Paint: a short drag in the lower left of the slice.
        click(wid, centre(tools['tool Paint']), env)
        open_gate(proc, go[4])
        proc.ui.reached(gate_line(proc, go[5]), 'ten frames after the Paint tool was chosen')
        unpainted = shoot(wid, os.path.join(a.out, 'draw_unpainted.png'), env)
        px_per_mm = (view['image'][2] - view['image'][0]) / view['size'][0] / view['mm'][0]
        r_px = view['brush_mm'] * px_per_mm
        pa = to_screen(view, ci - half, cj + half // 2)
        pb = (pa[0] + 1.5 * r_px, pa[1])
        drag(wid, pa, pb, env)
        open_gate(proc, go[5])
        dump = expect_json(proc, 'segs', 'the segmentations after the paint drag') or {}
        series = dump.get('segs', {}).get('series', []) if dump else []
        segs = [g for s in series for g in s['segments']]
        check(len(segs) == 1 and segs[0]['name'] == 'Seg 1' and segs[0]['voxels'] > 0,
              f'the drag paints "Seg 1" ({segs})')
        painted = shoot(wid, os.path.join(a.out, 'draw_paint.png'), env)
        check(painted is not None and unpainted is not None, 'screenshots before and after the paint drag')
        if painted is not None and unpainted is not None:
            mid = ((pa[0] + pb[0]) / 2, pa[1])
            inside = [mid, pa, pb, (mid[0], mid[1] - 0.5 * r_px), (mid[0], mid[1] + 0.5 * r_px)]
            outside = [(mid[0], mid[1] - 1.5 * r_px), (mid[0], mid[1] + 1.5 * r_px), (pa[0] - 1.6 * r_px, pa[1]),
                       (pb[0] + 1.6 * r_px, pb[1]), (mid[0], mid[1] + 3 * r_px)]

            def at(img, p):
                return tuple(int(v) for v in img[int(round(p[1])), int(round(p[0]))])
            got_in = [(at(unpainted, p), at(painted, p)) for p in inside]
            check(all(b != c and tinted(c) for b, c in got_in), f'under the stroke the pixels are tinted ({got_in})')
            got_out = [(at(unpainted, p), at(painted, p)) for p in outside]
            check(all(b == c for b, c in got_out), f'away from the stroke the pixels keep their value ({got_out})')

        # The erase switch of the Paint row, then the same drag without Alt.
        row = expect_json(proc, 'tools erase', 'the Paint row shows its erase switch')
        if row is None:
            raise RuntimeError('no erase switch')
        click(wid, centre(row['tools erase']), env)
        drag(wid, pa, pb, env)
        move(wid, (5, 5), env)  # the brush's outline follows the pointer: off the pane for the picture
        open_gate(proc, go[6])
        dump = expect_json(proc, 'segs', 'the segmentations after the erasing drag') or {}
        series = dump.get('segs', {}).get('series', []) if dump else []
        segs = [g for s in series for g in s['segments']]
        check(len(segs) == 1 and segs[0]['voxels'] == 0, f'with the switch on the same drag erases "Seg 1" ({segs})')
        erased = shoot(wid, os.path.join(a.out, 'draw_erased.png'), env)
        if erased is not None and unpainted is not None and painted is not None:
            got = [(at(unpainted, p), at(erased, p)) for p in inside]
            check(all(b == c for b, c in got), f'under the stroke the pixels are as before the paint ({got})')
        open(go[7], 'w').close()
        d.close()

    phantom_session('draw', ('xdotool', 'import'), 8, script, body)


if __name__ == '__main__':
    main()
