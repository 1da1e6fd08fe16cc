#!/usr/bin/env python3
"""A pane drawn with another workspace's window, on a real display under Xvfb: the real sarcoma CT
in workspace A, the same patient's PET in B, A's window (C 40 / W 400 HU) the one window. B's
panes say what they apply ("grey: A's window C 40 / W 400 (HU) applied in …"), and their pixels
are that centre and width applied to the PET's real values, read here from its files with pydicom
(stored value × Rescale Slope + Rescale Intercept): every grey level of a slice pane's middle lies
between the levels of the PET's least and greatest values, and the level most of it shows is that
of the PET's most common value (the air around the body). Taken as the PET's stored steps, the
same numbers paint most of the pane white, which this fails on.

usage: borrowed_window_xvfb.py [--backend opengl|vulkan] --ui QRV_UI --dev QRV_DEV --out FOLDER --data REAL"""
import collections
import os
import re
import sys

import numpy
import pydicom

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from gui_xvfb import (check, exit_with_checks, finish, next_json, png_line, script_run, Session, shoot,  # noqa: E402
                      viewer_window)

PLANES = ('Axial', 'Sagittal', 'Coronal')
NOTE = re.compile(r"^grey: A's window C (\S+) / W (\S+) \(HU\) applied in (\S.*)$")


def pet_values(folder):
    """The PET's real values (stored × slope + intercept, per file) and its unit as the files say."""
    values, units = [], set()
    for name in sorted(os.listdir(folder)):
        ds = pydicom.dcmread(os.path.join(folder, name))
        values.append(ds.pixel_array.astype(numpy.float64) * float(ds.get('RescaleSlope', 1.0))
                      + float(ds.get('RescaleIntercept', 0.0)))
        units.add(str(ds.get('Units', '')))
    return numpy.stack(values), units


def level(value, centre, width):
    """The grey level (0-255) of a real value under a window of that centre and width."""
    return min(max((value - (centre - 0.5 * width)) * 255.0 / width, 0.0), 255.0)


def middle_greys(png, rect, env):
    """The grey pixels (red = green = blue) of the middle half of a pane, each side a quarter in:
    clear of its labels at the edges; and how many pixels the middle holds."""
    x0, y0, x1, y1 = (int(round(v)) for v in rect)
    w, h = x1 - x0, y1 - y0
    px = png_line(png, x0 + w // 4, y0 + h // 4, w // 2, h // 2, env)
    return [p[0] for p in px if p[0] == p[1] == p[2] and p != (0, 0, 0)], len(px)


def main():
    with Session('borrowed-window', ('xdotool', 'import', 'convert'),
                 arguments=lambda ap: ap.add_argument('--data', required=True)) as s:
        a, env, tmp, disp = s.args, s.env, s.tmp, s.disp
        ct = os.path.join(a.data, 'mirp-sts003', 'CT', 'image')
        pet = os.path.join(a.data, 'mirp-sts003', 'PET', 'image')
        for f in (ct, pet):
            if not os.path.isdir(f):
                sys.exit(f'the real set is missing: {f}')
        values, units = pet_values(pet)
        gate = os.path.join(tmp, 'shot')
        proc = script_run(a.ui, [f'start {ct}', 'settle', f'd3-load B {pet}', 'settle', 'active A', 'frame 20',
                                 'layout', f'wait-file {gate}', 'frame 5', 'quit'], env, tmp)
        d, w = viewer_window(disp, 'Quorvia', proc, [gate])
        lay = next_json(proc) or {}
        png = os.path.join(a.out, f'borrowed_window_{a.backend}.png')
        shoot(w.id, png, env)
        open(gate, 'w').close()
        texts = lay.get('texts', {})
        origin = lay.get('window', [0, 0])[:2]
        panes = {(k[0], k[1]): r for k, r in zip(lay.get('pane_kinds', []), lay.get('panes', []))}
        common = collections.Counter(numpy.round(values.ravel(), 6)).most_common(1)[0][0]
        judged = 0
        for kind, plane in enumerate(PLANES):
            note = texts.get(f'pane/B/{plane}/window')
            m = NOTE.match(note['whole']) if note else None
            check(m is not None, f"B's {plane} pane says which window it applies, in which unit ({note})")
            if m is None or (1, kind) not in panes:
                check((1, kind) in panes, f"B's {plane} pane is on the screen ({lay.get('pane_kinds')})")
                continue
            centre, width, unit = float(m.group(1)), float(m.group(2)), m.group(3)
            check((centre, width) == (40.0, 400.0), f"B's {plane} pane applies A's C 40 / W 400 ({note['whole']!r})")
            # The files' values are what the viewer shows in this unit: grams per mL read as SUV,
            # Bq/mL as Bq/mL.
            check((unit == 'SUV' and 'GML' in units) or (unit == 'Bq/mL' and 'BQML' in units),
                  f"B's unit {unit!r} is the files' own ({sorted(units)})")
            lo, hi = level(values.min(), centre, width), level(values.max(), centre, width)
            mode = level(common, centre, width)
            r = panes[(1, kind)]
            greys, total = middle_greys(png, [r[0] - origin[0], r[1] - origin[1], r[2] - origin[0],
                                              r[3] - origin[1]], env)
            check(len(greys) >= 0.8 * total, f"B's {plane} middle is the image's grey ({len(greys)} of {total} pixels)")
            if not greys:
                continue
            judged += 1
            inside = sum(lo - 1.5 <= g <= hi + 1.5 for g in greys) / len(greys)
            check(inside >= 0.99, f"B's {plane} greys lie between the levels of the PET's least and greatest values "
                                  f"({lo:.1f}-{hi:.1f}): {inside:.1%} of them")
            shown = collections.Counter(greys).most_common(1)[0][0]
            check(abs(shown - mode) <= 1.5, f"B's {plane} shows its most common value {common:g} {unit} at level "
                                            f"{mode:.1f} ({shown})")
            white = sum(g >= 250 for g in greys) / len(greys)
            check(white < 0.01, f"B's {plane} is not painted white ({white:.1%})")
        check(judged == len(PLANES), f"every slice pane of B is judged ({judged})")
        out, err = finish(proc, timeout=300)
        check(proc.returncode == 0, f'the script ran to its end ({err.strip()[-300:]})')
        d.close()
    exit_with_checks()


if __name__ == '__main__':
    main()
