#!/usr/bin/env python3
"""The data tree in the real viewer window, under Xvfb with Mesa, driven by real X pointer events at
the rectangles that a `qrv-ui --display` script prints: on the phantom, a right-click on the CT row
opens its menu; "Copy series to workspace B (new)" opens workspace B with the series, whose row then
shows in B's section, and B's axial pane shows the phantom's body (0 HU) under the 40/400 window.
On a 4D study, a click on a phase row shows that phase and the ↓ key the next one.

usage: gui_tree_xvfb.py [--backend opengl|vulkan] --ui QRV_UI --dev QRV_DEV --out FOLDER
(the scripted window draws with OpenGL unless --backend vulkan is given)"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from gui_xvfb import (centre, check, click, exit_with_checks, find_prefix, finish, key, next_json,  # noqa: E402
                      open_gate, run, script_run, Session, tool, wait_for, window_pixel)


def main():
    with Session('tree', ('xdotool', 'import')) as s:
        a, disp, tmp, env = s.args, s.disp, s.tmp, s.env
        phantom = os.path.join(tmp, 'phantom')
        tool([a.dev, 'gen-test-data', phantom], env)
        go1, go2, go3 = (os.path.join(tmp, n) for n in ('go1', 'go2', 'go3'))
        proc = script_run(a.ui, [f'start {phantom}', 'settle', 'frame 10', 'rects', f'wait-file {go1}', 'frame 10',
                                 'rects', f'wait-file {go2}', 'settle', 'frame 20', 'rects', 'panes',
                                 f'wait-file {go3}', 'quit'], env, tmp)
        d, w = find_prefix(disp, 'Quorvia')
        check(w is not None, 'the viewer window is up')
        first = next_json(proc)
        check(first is not None and 'tree A series 0' in first, 'the CT row of workspace A is drawn')
        if w is not None and first is not None and 'tree A series 0' in first:
            wid = hex(w.id)
            click(wid, centre(first['tree A series 0']), env, 3)
            open_gate(proc, go1)
            menu = next_json(proc) or {}
            item = 'menu Copy series to workspace B (new)'
            check(item in menu, 'a right-click on the CT row opens its menu with "Copy series to workspace B (new)"')
            if item in menu:
                click(wid, centre(menu[item]), env)
            open_gate(proc, go2)
            after = next_json(proc) or {}
            check('tree B series 0' in after, 'workspace B opens with the series, its row in B\'s section')
            panes = (next_json(proc) or {}).get('panes', [])
            axial_b = [p for p in panes if p[0] == 'B' and p[1] == 0]
            check(bool(axial_b), f'workspace B draws an axial pane ({panes})')
            if axial_b:
                x0, y0, x1, y1 = axial_b[0][2:]
                # The pane centre is the image centre (the copied dose, plan and crosshair are drawn
                # there); 42 mm up and left of it lies the phantom's body (0 HU), outside the dose
                # wash: under the 40/400 window (0 + 160) × 255 / 400 truncates to 102.
                scale = 0.97 * min((x1 - x0) / 192.0, (y1 - y0) / 192.0)
                body = (int((x0 + x1) / 2 - 42 * scale), int((y0 + y1) / 2 - 42 * scale))
                grey = wait_for(lambda: window_pixel(w, *body) == (102, 102, 102), 120)
                check(grey, f'B\'s axial pane shows the body\'s 0 HU as 102 at {body} (got {window_pixel(w, *body)})')
            shot = os.path.join(a.out, f'data_tree_{a.backend}.png')
            check(run(['import', '-window', wid, shot], env).returncode == 0, 'a screenshot of the data tree')
            d.close()
        open(go1, 'w').close()
        open(go2, 'w').close()
        open(go3, 'w').close()
        out, err = finish(proc)
        check(proc.returncode == 0, f'the scripted viewer ends cleanly ({proc.returncode}: {err.strip()[-300:]})')

        # A 4D study: a click on a phase row shows that phase, then ↓ the next one.
        fourd = os.path.join(tmp, 'fourd')
        tool([a.dev, 'gen-test-data', '--4d', '4', fourd], env)
        g1, g2, g3 = (os.path.join(tmp, n) for n in ('g1', 'g2', 'g3'))
        # The window stays until the screenshot has been taken (g3): an X window closing under
        # ImageMagick's `import` can leave it waiting.
        proc = script_run(a.ui, [f'start {fourd}', 'settle', 'frame 10', 'rects', 'shown 0', f'wait-file {g1}',
                                 'settle', 'frame 10', 'shown 0', f'wait-file {g2}', 'settle', 'frame 10', 'shown 0',
                                 f'wait-file {g3}', 'quit'], env, tmp)
        d, w = find_prefix(disp, 'Quorvia')
        rects = next_json(proc) or {}
        first = next_json(proc) or {}
        check(first.get('phase') is not None, f'the 4D study shows a phase of its group ({first})')
        rows = sorted(k for k in rects if k.startswith('tree A member 0 '))
        check(len(rows) >= 4, f'the group\'s member rows are drawn ({rows})')
        if w is not None and len(rows) >= 4 and first.get('phase') is not None:
            wid = hex(w.id)
            target = 'tree A member 0 1'
            click(wid, centre(rects[target]), env)
            open_gate(proc, g1)
            clicked = next_json(proc) or {}
            check(clicked.get('phase') is not None and clicked['phase'][0] == 1,
                  f'a click on the second member row shows phase 2 of {first["phase"][1]} ({clicked})')
            pressed = key(wid, ['Down'], env)
            check(pressed.returncode == 0, f'xdotool sends the down arrow ({pressed.stderr.strip()})')
            open_gate(proc, g2)
            stepped = next_json(proc) or {}
            check(stepped.get('phase') is not None and stepped['phase'][0] == 2,
                  f'the down arrow then shows the next phase ({stepped})')
            shot = os.path.join(a.out, f'data_tree_4d_{a.backend}.png')
            check(run(['import', '-window', wid, shot], env).returncode == 0, 'a screenshot of the 4D tree')
        if d is not None:
            d.close()
        open(g1, 'w').close()
        open(g2, 'w').close()
        open(g3, 'w').close()
        out, err = finish(proc)
        check(proc.returncode == 0, f'the 4D run ends cleanly ({proc.returncode}: {err.strip()[-300:]})')
    exit_with_checks()


if __name__ == '__main__':
    main()
