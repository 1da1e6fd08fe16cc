#!/usr/bin/env python3
"""Structure ticks in the real viewer window, under Xvfb with Mesa, driven by real X pointer events
at the rectangles that a `qrv-ui --display` script prints: on the phantom, the target's outline
crosses the axial pane at the vertex `outline-probe` names; unticking the target in the data tree
takes the red outline away there (leaving the image's own colours), ticking brings it back, and a
click on the active structure set's row hides every outline.

usage: gui_tree_sets_xvfb.py --ui QRV_UI --dev QRV_DEV --out FOLDER"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from gui_xvfb import (centre, check, click, exit_with_checks, find_prefix, finish, next_json, open_gate,  # noqa: E402
                      run, script_run, Session, tool, wait_for, window_pixel)


def red(p):
    return p is not None and p[0] > 160 and p[1] < 100 and p[2] < 100


def patch(w, xy, half=3):
    """The pixels of a (2 half + 1)² patch about xy; None entries where the server gave none."""
    x0, y0 = int(round(xy[0])), int(round(xy[1]))
    return [window_pixel(w, x, y) for y in range(y0 - half, y0 + half + 1) for x in range(x0 - half, x0 + half + 1)]


def key(rects, pattern):
    for k in rects:
        if re.fullmatch(pattern, k):
            return k
    return None


def main():
    with Session('sets', ('xdotool', 'import'), backend=False) as s:
        a, disp, tmp, env = s.args, s.disp, s.tmp, s.env
        phantom = os.path.join(tmp, 'phantom')
        tool([a.dev, 'gen-test-data', phantom], env)
        gos = [os.path.join(tmp, f'go{i}') for i in range(4)]
        lines = [f'start {phantom}', 'settle', 'frame 10', 'rects', 'outline-probe 0 TARGET']
        for go in gos:
            lines += [f'wait-file {go}', 'frame 10', 'rects']
        lines.append('quit')
        proc = script_run(a.ui, lines, env, tmp)
        d, w = find_prefix(disp, 'Quorvia')
        check(w is not None, 'the viewer window is up')
        rects = next_json(proc) or {}
        probe = (next_json(proc) or {}).get('probe')
        check(probe is not None, f'the target crosses the axial pane on its slice (probe {probe})')
        tick = key(rects, r'tree A \d+ \d+ roi tick \d+ 1')
        row = key(rects, r'tree A \d+ \d+ set \d+')
        check(tick is not None and row is not None, f'the target\'s tick box and the set row are drawn ({tick}, {row})')
        if w is not None and probe is not None and tick is not None and row is not None:
            wid = hex(w.id)
            shown = wait_for(lambda: any(red(p) for p in patch(w, probe)), 120)
            check(shown, f'the red target outline passes the probe (probe pixel {window_pixel(w, int(probe[0]), int(probe[1]))})')
            before = window_pixel(w, int(probe[0]) + 8, int(probe[1]) + 8)

            click(wid, centre(rects[tick]), env)
            open_gate(proc, gos[0])
            next_json(proc)
            gone = wait_for(lambda: not any(red(p) for p in patch(w, probe)), 120)
            check(gone, f'unticking the target takes its outline away (probe pixel {window_pixel(w, int(probe[0]), int(probe[1]))})')
            # Away from the outline the picture is what it was.
            check(window_pixel(w, int(probe[0]) + 8, int(probe[1]) + 8) == before,
                  'the image beside the outline is unchanged')
            shot = os.path.join(a.out, 'tree_sets_unticked.png')
            check(run(['import', '-window', wid, shot], env).returncode == 0, 'a screenshot with the target unticked')

            click(wid, centre(rects[tick]), env)
            open_gate(proc, gos[1])
            next_json(proc)
            back = wait_for(lambda: any(red(p) for p in patch(w, probe)), 120)
            check(back, f'ticking it again brings the outline back (probe pixel {window_pixel(w, int(probe[0]), int(probe[1]))})')

            click(wid, centre(rects[row]), env)
            open_gate(proc, gos[2])
            next_json(proc)
            hidden = wait_for(lambda: not any(red(p) for p in patch(w, probe)), 120)
            check(hidden, f'a click on the active set\'s row hides its outlines (probe pixel {window_pixel(w, int(probe[0]), int(probe[1]))})')
            d.close()
        for go in gos:
            open(go, 'w').close()
        out, err = finish(proc)
        check(proc.returncode == 0, f'the scripted viewer ends cleanly ({proc.returncode}: {err.strip()[-300:]})')
    exit_with_checks()


if __name__ == '__main__':
    main()
