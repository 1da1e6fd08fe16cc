#!/usr/bin/env python3
"""Whole-structure editing in the real viewer window under Xvfb with Mesa, driven by the structure
editor's commands of a `qrv-ui --display` script, checked on screenshots of the axial pane.

- Insert, a 20 mm sphere at the crosshair: its outline crosses the row through the crosshair
  20 mm apart, within 1 px.
- Move x +10 mm: the right crossing is 10 mm further right (within 1 px); Back puts it back.
- Combine, the sphere ∪ CORD as a new structure "Combined": its colour, which the pane did not
  show before the sphere, is drawn on the sphere's outline and round the cord's as well.

usage: structedit_xvfb.py --ui QRV_UI --dev QRV_DEV --out FOLDER"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'support'))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tools'))  # draw_xvfb
from gui_xvfb import check, find_prefix  # noqa: E402
from draw_xvfb import expect_json, phantom_session, shoot, to_screen  # noqa: E402


def matches(img, colour, tol=40):
    return np.abs(img - np.array(colour)).max(axis=2) <= tol


def crossings(img, colour, y, x_lo, x_hi):
    """Centres of the first and last runs of the colour on row y between x_lo and x_hi, and how many
    runs there are (None without one)."""
    row = matches(img, colour)[int(round(y)), int(x_lo):int(x_hi)]
    xs = np.nonzero(row)[0]
    if len(xs) == 0:
        return None
    runs, start = [], xs[0]
    for a, b in zip(xs, xs[1:]):
        if b != a + 1:
            runs.append((start, a))
            start = b
    runs.append((start, xs[-1]))
    return x_lo + (runs[0][0] + runs[0][1]) / 2.0, x_lo + (runs[-1][0] + runs[-1][1]) / 2.0, len(runs)


def roi_named(dump, name):
    if not dump:
        return None
    rois = dump['rois']
    for r in rois['sets'][rois['set']]['rois']:
        if r['name'] == name:
            return r
    return None


def main():
    def script(phantom, go):
        return [f'start {phantom}', 'settle', 'frame 10', 'view A 0', f'wait-file {go[0]}',
                'se-form kind 1', 'se-form shape 2', 'se-form radius 10', 'se-create A', 'frame 10', 'draw-dump A',
                f'wait-file {go[1]}', 'se-set shift 10 0 0', 'se-act A move', 'frame 10', 'draw-dump A',
                f'wait-file {go[2]}', 'se-act A back', 'frame 10', 'draw-dump A', f'wait-file {go[3]}',
                'se-combine-row A 0 0 3', 'se-combine-row A 0 0 2', 'se-combine-name Combined', 'se-combine-as rt',
                'se-combine-start', 'se-wait', 'frame 10', 'draw-dump A', f'wait-file {go[4]}', 'quit']

    def body(a, env, proc, go, disp):
        d, w = find_prefix(disp, 'Quorvia')
        check(w is not None, 'the viewer window is up')
        if w is None:
            raise RuntimeError('no window')
        wid = hex(w.id)
        view = (expect_json(proc, 'view', 'the axial pane\'s geometry') or {}).get('view')
        if view is None:
            raise RuntimeError('no view')
        px_per_mm = (view['image'][2] - view['image'][0]) / view['size'][0] / view['mm'][0]
        ci, cj = view['cursor'][0], view['cursor'][1]
        cx, cy = to_screen(view, ci, cj)
        span = 40 * px_per_mm
        # Rows a little off the crosshair's own line, which is drawn over the outlines.
        rows = (cy - 3, cy + 3)
        plain = shoot(wid, os.path.join(a.out, 'structedit_before.png'), env)
        open(go[0], 'w').close()

        def measure(name, img, runs=2):
            got = [crossings(img, colour, y, cx - span, cx + span) for y in rows]
            if any(g is None or g[2] < runs for g in got):
                return None
            return tuple(sum(g[k] for g in got) / len(got) for k in (0, 1))

        sphere = roi_named(expect_json(proc, 'rois', 'the structures after Create'), 'New ROI')
        check(sphere is not None and sphere['contours'] > 0, f'Create makes "New ROI" ({sphere})')
        if sphere is None:
            raise RuntimeError('no sphere')
        colour = tuple(sphere['colour'])
        img = shoot(wid, os.path.join(a.out, 'structedit_sphere.png'), env)
        first = measure('sphere', img) if img is not None else None
        check(first is not None, 'the sphere\'s outline crosses the crosshair\'s row twice')
        if first is not None:
            diameter = (first[1] - first[0]) / px_per_mm
            check(abs(first[1] - first[0] - 20 * px_per_mm) <= 1.0,
                  f'the outline is 20 mm across within 1 px ({diameter:.2f} mm, {px_per_mm:.2f} px/mm)')
        open(go[1], 'w').close()

        expect_json(proc, 'rois', 'the structures after Move')
        img = shoot(wid, os.path.join(a.out, 'structedit_moved.png'), env)
        # Its left crossing now lies under the crosshair's vertical line: the right one is measured.
        moved = measure('moved', img, 1) if img is not None else None
        check(moved is not None, 'the moved outline crosses the row')
        if first is not None and moved is not None:
            shift = (moved[1] - first[1]) / px_per_mm
            check(abs(moved[1] - first[1] - 10 * px_per_mm) <= 1.0,
                  f'Move x +10 puts the outline 10 mm over within 1 px ({shift:.2f} mm)')
        open(go[2], 'w').close()

        expect_json(proc, 'rois', 'the structures after Back')
        img = shoot(wid, os.path.join(a.out, 'structedit_back.png'), env)
        back_img = img
        back = measure('back', img) if img is not None else None
        if first is not None:
            check(back is not None and all(abs(b - f) <= 1.0 for b, f in zip(back, first)),
                  f'Back puts the outline where it was ({back} against {first})')
        open(go[3], 'w').close()

        combined = roi_named(expect_json(proc, 'rois', 'the structures after Combine'), 'Combined')
        check(combined is not None and combined['contours'] > 0, f'Combine makes "Combined" ({combined})')
        img = shoot(wid, os.path.join(a.out, 'structedit_combined.png'), env)
        if combined is not None and img is not None and plain is not None:
            cc = tuple(combined['colour'])
            x0, y0, x1, y1 = (int(v) for v in view['image'])
            before = int(matches(plain[y0:y1, x0:x1], cc, 12).sum())
            on_sphere = crossings(img, cc, rows[0], cx - span, cx + span)
            check(before == 0, f'the pane showed no {cc} before ({before} pixels)')
            check(on_sphere is not None and first is not None and on_sphere[2] >= 2 and
                  abs(on_sphere[0] - first[0]) <= 1.5,
                  f'the new outline in {cc} lies on the sphere\'s ({on_sphere} against {first})')
            # The sphere alone (after Back) against the union: the cord's ring (10 mm across) adds
            # about 30 mm of outline in that colour.
            alone = int(matches(back_img[y0:y1, x0:x1], cc, 12).sum()) if back_img is not None else 0
            both = int(matches(img[y0:y1, x0:x1], cc, 12).sum())
            check(both > alone + 20 * px_per_mm, f'the new outline is drawn round both pieces ({alone} → {both} px)')
        open(go[4], 'w').close()
        d.close()

    phantom_session('structedit', ('import',), 5, script, body)


if __name__ == '__main__':
    main()
