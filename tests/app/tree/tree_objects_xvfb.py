#!/usr/bin/env python3
"""The data tree's dose and planar-image sections in the real viewer window, under Xvfb with Mesa,
driven by real X pointer events at the rectangles a `qrv-ui --display` script prints.

On the phantom (dose 60 exp(-d²/800) Gy about the origin, reference 60 Gy, wash threshold 15 %, so
samples below 9 Gy stay clear): in the axial pane, on the row 9 mm above the centre (slice 20,
z = 1 mm), the texel at x = 41 mm holds about 6.6 Gy and shows the plain body grey, the texel at
x = 35 mm about 11.7 Gy and is washed. After a click on the dose row (the dose taken off the
images) both are grey. Ticking the DX image opens a window of its own on the X server.

usage: tree_objects_xvfb.py --ui QRV_UI --dev QRV_DEV --out FOLDER"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from gui_xvfb import (centre, check, click, exit_with_checks, find_prefix, finish, gate_line, next_json,  # noqa: E402
                      open_gate, pane_centres, pixel, run, script_run, Session, tool)


def shoot(wid, path, env):
    return run(['import', '-window', wid, path], env).returncode == 0 and os.path.exists(path)


def wait_rects(proc, name):
    """The next rectangles line of the script; None when it ends first."""
    j = next_json(proc)
    if j is None or name not in j:
        return None
    return j


def main():
    with Session('objects', ('xdotool', 'import', 'convert'), backend=False) as s:
        a, disp, tmp, env = s.args, s.disp, s.tmp, s.env
        phantom = os.path.join(tmp, 'phantom')
        tool([a.dev, 'gen-test-data', phantom], env)
        go = [os.path.join(tmp, f'go{i}') for i in range(6)]
        lines = [f'start {phantom}', 'settle', 'frame 10', 'rects', f'wait-file {go[0]}', 'frame 10', 'rects',
                 f'wait-file {go[1]}', 'frame 10', f'wait-file {go[2]}', 'rects', f'wait-file {go[3]}', 'frame 10',
                 'rects', f'wait-file {go[4]}', 'frame 20', f'wait-file {go[5]}', 'quit']
        proc = script_run(a.ui, lines, env, tmp)
        d, w = find_prefix(disp, 'Quorvia')
        check(w is not None, 'the viewer window is up')
        first = next_json(proc) if w is not None else None
        check(first is not None and 'tree A dose 0 0' in first, 'the dose node of workspace A is drawn')
        if first is not None and 'tree A dose 0 0' in first:
            wid = hex(w.id)
            click(wid, centre(first['tree A dose 0 0']), env)
            open_gate(proc, go[0])
            rows = next_json(proc) or {}
            check('tree A dose row 0' in rows, 'a click on "Dose (1)" opens the node with the dose row')
            before = os.path.join(a.out, 'objects_dose_on.png')
            check(shoot(wid, before, env), 'a screenshot with the dose shown')
            found = pane_centres(before, env) if os.path.exists(before) else None
            check(found is not None, 'three panes found by their black fill')
            probes = []
            if found:
                _, (px0, py0, pw, ph) = found
                scale = 0.97 * min(pw / 192.0, ph / 192.0)
                cx, cy = px0 + pw / 2.0, py0 + ph / 2.0
                y = int(cy - 9.0 * scale)
                probes = [('6.6 Gy', int(cx + 41.0 * scale), y), ('11.7 Gy', int(cx + 35.0 * scale), y)]
                low = pixel(before, probes[0][1], y, env)
                high = pixel(before, probes[1][1], y, env)
                check(low[0] == low[1] == low[2], f'below 9 Gy (15 % of 60 Gy) the body stays grey (got {low})')
                check(not (high[0] == high[1] == high[2]), f'above 9 Gy the dose wash tints it (got {high})')
            if 'tree A dose row 0' in rows:
                click(wid, centre(rows['tree A dose row 0']), env)
            open_gate(proc, go[1])
            proc.ui.reached(gate_line(proc, go[2]), 'ten frames after the click on the dose row')
            after = os.path.join(a.out, 'objects_dose_off.png')
            check(shoot(wid, after, env), 'a screenshot after the click on the dose row')
            for name, x, y in probes:
                got = pixel(after, x, y, env)
                check(got[0] == got[1] == got[2], f'with the dose taken off, the {name} probe is grey (got {got})')
            open(go[2], 'w').close()
            planar = next_json(proc) or {}
            check('tree A planar' in planar, 'the planar-image node is drawn')
            if 'tree A planar' in planar:
                click(wid, centre(planar['tree A planar']), env)
            open_gate(proc, go[3])
            ticks = next_json(proc) or {}
            check('tree A planar tick 0' in ticks, 'a click on the header opens the planar images\' rows')
            if 'tree A planar tick 0' in ticks:
                click(wid, centre(ticks['tree A planar tick 0']), env)
            open(go[4], 'w').close()
            d2, pw_ = find_prefix(disp, 'Quorvia: A: Synthetic DX AP', timeout=60.0)
            check(pw_ is not None and pw_.id != w.id, 'the ticked DX image opens an X window of its own')
            if pw_ is not None:
                shoot(hex(pw_.id), os.path.join(a.out, 'objects_planar.png'), env)
                d2.close()
            open(go[5], 'w').close()
            d.close()
        for g in go:
            open(g, 'w').close()
        out, err = finish(proc)
        check(proc.returncode == 0, f'the scripted viewer ends cleanly ({proc.returncode}: {err.strip()[-300:]})')
    exit_with_checks()


if __name__ == '__main__':
    main()
