#!/usr/bin/env python3
"""A folder of two patients in the real viewer window, under Xvfb with Mesa: the phantom (CT,
structure set, plan with isocentre and a dose of 60 Gy about the origin) and a second patient's CT
of more slices (OTHER^PATIENT, P2, written by shown_fixture.py with pydicom), which the viewer shows
first. The top bar names the displayed patient, the tree lists the phantom's dose, structure set
and plan under "⚠ Not drawn on this image", and the panes hold the grey CT alone: no coloured pixel but
their own buttons, sliders and crosshair lines. A real click on "Draw them anyway" lays the phantom's dose over the image, and the panes then
hold its colour wash, so the count of coloured pixels is one that can fail. Screenshots of both are
written for a person to look at.

usage: shown_xvfb.py [--backend opengl|vulkan] --ui QRV_UI --dev QRV_DEV --out FOLDER"""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from gui_xvfb import (centre, check, click, exit_with_checks, finish, next_json, open_gate,  # noqa: E402
                      script_run, Session, shoot_until, tool, viewer_window)

HERE = os.path.dirname(os.path.abspath(__file__))


def pane_pixels(png, panes, env):
    """(coloured, grey) pixel counts inside the panes of workspace A: coloured where the channels
    differ by more than 80, grey where they are equal and not black."""
    coloured = grey = 0
    for p in panes:
        if p[0] != 'A':
            continue
        x0, y0, x1, y1 = (int(v) for v in p[2:6])
        w, h = x1 - x0, y1 - y0
        if w <= 4 or h <= 4:
            continue
        # Two pixels in from the pane's edge, clear of its frame.
        r = subprocess.run(['convert', png, '-crop', f'{w - 4}x{h - 4}+{x0 + 2}+{y0 + 2}', '+repage', '-depth', '8',
                            'rgb:-'], env=env, capture_output=True, timeout=120)
        if r.returncode != 0:
            return None
        data = r.stdout
        for i in range(0, len(data) - 2, 3):
            c = data[i:i + 3]
            hi, lo = max(c), min(c)
            if hi - lo > 80:
                coloured += 1
            elif hi == lo and hi > 0:
                grey += 1
    return coloured, grey


def main():
    with Session('shown', ('xdotool', 'import', 'convert')) as s:
        a, disp, tmp, env = s.args, s.disp, s.tmp, s.env
        two = os.path.join(tmp, 'two')
        tool([a.dev, 'gen-test-data', two], env)
        fixture = os.path.join(tmp, 'fixture')
        made = subprocess.run([sys.executable, os.path.join(HERE, '..', 'support', 'shown_fixture.py'), fixture],
                              capture_output=True, text=True, timeout=300)
        check(made.returncode == 0 and made.stdout.endswith('ok\n'),
              f'the pydicom fixture is written ({made.stdout.strip()[-200:]} {made.stderr.strip()[-300:]})')
        if made.returncode != 0:
            exit_with_checks()
        other = os.path.join(fixture, 'other_patient')
        for name in os.listdir(other):
            shutil.copy(os.path.join(other, name), os.path.join(two, 'other_' + name))

        go = [os.path.join(tmp, f'go{i}') for i in range(2)]
        proc = script_run(a.ui, [f'start {two}', 'settle', 'frame 10', 'patient', 'rects', 'panes',
                                 f'wait-file {go[0]}', 'frame 10', 'patient', f'wait-file {go[1]}', 'quit'], env, tmp)
        d, w = viewer_window(disp, 'Quorvia', proc, go)
        wid = w.id
        first = next_json(proc) or {}
        rects = next_json(proc) or {}
        panes = (next_json(proc) or {}).get('panes', [])
        label = first.get('label', '')
        check('OTHER PATIENT' in label and 'PHANTOM' not in label,
              f'the top bar names the displayed patient ({label!r})')
        wa = next((x for x in first.get('workspaces', []) if x.get('letter') == 'A'), {})
        lines = wa.get('unmatched', [])
        check(len(lines) == 3 and all('belongs to patient' in ln and 'OTHER PATIENT (P2)' in ln for ln in lines),
              f'the phantom\'s dose, structure set and plan are listed as not drawn ({lines})')
        check(not wa.get('dose_drawn', True), 'no dose is laid over the other patient\'s image')
        check('tree A unmatched' in rects and 'tree A unmatched draw' in rects,
              'the tree shows the "⚠ Not drawn on this image" section with its button')
        check(any(p[0] == 'A' for p in panes), f'workspace A draws its panes ({panes})')

        counts = {}

        def drawn(key, ready):
            def test(png):
                c = pane_pixels(png, panes, env)
                if c is None:
                    return False
                counts[key] = c
                return ready(c)
            return test

        before = os.path.join(a.out, f'shown_two_patients_{a.backend}.png')
        # Captured once the CT is on screen (its grey fills the panes).
        shot = shoot_until(wid, before, env, drawn('before', lambda c: c[1] > 2000), 'the other patient\'s CT drawn')
        check(shot, 'a screenshot of the two-patient folder')
        plain = counts.get('before', (0, 0))
        # The coloured pixels left are the panes' own buttons, sliders and crosshair lines.
        check(plain[1] > 2000 and plain[0] < 3000,
              f'the panes show the grey CT with hardly a coloured pixel ({plain[0]} coloured, {plain[1]} grey)')

        if 'tree A unmatched draw' in rects:
            click(hex(wid), centre(rects['tree A unmatched draw']), env)
        open_gate(proc, go[0])
        asked = next_json(proc) or {}
        wa = next((x for x in asked.get('workspaces', []) if x.get('letter') == 'A'), {})
        check(wa.get('draw_unmatched') and wa.get('dose_drawn'),
              f'a click on "Draw them anyway" lays the dose over the image ({wa})')
        after = os.path.join(a.out, f'shown_drawn_anyway_{a.backend}.png')
        shot = shoot_until(wid, after, env, drawn('after', lambda c: c[0] > plain[0] + 20000),
                           'the dose wash drawn')
        washed = counts.get('after', (0, 0))
        check(shot and washed[0] > plain[0] + 20000,
              f'drawn anyway, the dose wash colours the panes ({washed[0]} coloured pixels, {plain[0]} before)')
        d.close()
        open(go[1], 'w').close()
        out, err = finish(proc)
        check(proc.returncode == 0, f'the scripted viewer ends cleanly ({proc.returncode}: {err.strip()[-300:]})')
    exit_with_checks()


if __name__ == '__main__':
    main()
