#!/usr/bin/env python3
"""Every line of text the viewer draws against its room, on a real display under Xvfb: the phantom
in A and a moved copy in B, every name made long and a long warning added, a registration and a
propagation run to their result tables, the structures scored; at 900 × 520, 1280 × 720 and
1920 × 1080, the data tree, each section of the module panel unfolded alone and the drawing bar
out with the brush in hand, each panel paged down to its end. The `text_room` of each `layout` line lists the lines of text read back from the frame's
draw lists that their clip cuts where no scrolling reaches the rest (a column, a button or a bar
narrower than its text, a window that does not scroll), the lines drawn outside the program's
window, and the shortened lines ("…"); the check fails on any of the first two, on a result table
with a column narrower than its least width, and on a shortened line of the data tree or the
module panel that shows no hover text with the pointer on it.

usage: text_room_xvfb.py [--backend opengl|vulkan] --ui QRV_UI --dev QRV_DEV --out FOLDER"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from gui_xvfb import (centre, check, exit_with_checks, finish, move, next_json, script_run, Session, shoot,  # noqa: E402
                      tool, viewer_window)

SIZES = ((900, 520), (1280, 720), (1920, 1080))
SECTIONS = ('information', 'playback', 'registration', 'simulation', 'editor', 'auto', 'propagation', 'dose')
BRUSH = 8


PAGES = 6  # pages of a panel looked at, from its top; a page past the end shows the end again


def views():
    """The states each size is looked at in: (name, script lines that make it, the scroll area
    paged through)."""
    out = [('data tree', ['modules-open'], 'tree_scroll')]
    out += [(f'module panel, {s}', [f'modules-open {s}', 'edit-roi A 1'], 'modules_scroll') for s in SECTIONS]
    out.append(('drawing bar', ['modules-open editor', f'draw-bar {BRUSH}'], 'modules_scroll'))
    return out


def judge(lay, where):
    room = lay.get('text_room', {})
    check(room.get('lines', 0) >= 20, f'{where}: the lines of text are read back ({room.get("lines", 0)})')
    for c in room.get('cut', []):
        check(False, f'{where}: {c["text"]!r} in {c["window"]!r} is cut by its room ({c["rect"]} in {c["clip"]})')
    for c in room.get('outside', []):
        check(False, f'{where}: {c["text"]!r} in {c["window"]!r} lies outside the window ({c["rect"]})')
    if not room.get('cut') and not room.get('outside'):
        check(True, f'{where}: every line of text fits its room')
    for tid, t in lay.get('tables', {}).items():
        least = t.get('least') or [t['min']] * len(t['widths'])
        narrow = [(round(w), round(m)) for w, m in zip(t['widths'], least) if w + 0.5 < m]
        check(not narrow, f'{where}: table {tid} has every column at least its least width ({narrow}: width, least)')
    return room.get('shortened', [])


def main():
    with Session('text-room', ('xdotool', 'import')) as s:
        a, disp, tmp, env = s.args, s.disp, s.tmp, s.env
        phantom, moved = os.path.join(tmp, 'phantom'), os.path.join(tmp, 'moved')
        tool([a.dev, 'gen-test-data', phantom], env)
        tool([a.dev, 'simulate', phantom, moved, '--shift', '5,-3,0', '--rotate', '0,0,0'], env)
        steps = [(w, h, name, lines, area) for (w, h) in SIZES for name, lines, area in views()]
        go = [os.path.join(tmp, f'go{i}') for i in range(len(steps))]
        hover_go = [os.path.join(tmp, f'hover{i}') for i in range(len(steps))]
        script = [f'start {phantom}', f'sections-load B {moved}', 'settle', 'long-names', 'reg start', 'frame 5',
                  'reg-wait', 'prop open A', 'prop target other', 'prop landing 1', 'prop tick 1', 'prop start',
                  'frame 5', 'prop-wait', 'reg score', 'frame 5', 'reg-wait', 'frame 30', 'layout']
        for i, (_, _, _, lines, area) in enumerate(steps):
            script += [f'wait-file {go[i]}', *lines, f'scroll-panel {area} 0', 'frame 20', 'layout',
                       f'wait-file {hover_go[i]}', 'frame 10', 'layout']
            for page in range(1, PAGES):
                script += [f'scroll-panel {area} {page}', 'frame 5', 'layout']
        script.append('quit')
        proc = script_run(a.ui, script, env, tmp)
        d, w = viewer_window(disp, 'Quorvia', proc, go + hover_go)
        wid = w.id
        next_json(proc)
        size = None
        for i, (wdt, hgt, name, _, area) in enumerate(steps):
            if size != (wdt, hgt):
                size = (wdt, hgt)
                tool(['sh', '-c', f'xdotool windowsize {wid} {wdt} {hgt} && echo ok'], env)
            where = f'{wdt}x{hgt}, {name}'
            open(go[i], 'w').close()
            lay = next_json(proc) or {}
            win = lay.get('window', [0, 0, 0, 0])
            check(abs(win[2] - win[0] - wdt) < 2 and abs(win[3] - win[1] - hgt) < 2, f'{where}: the window took the size')
            shortened = [t for t in judge(lay, where) if t['window'].startswith(('side', 'modules'))]
            # The pointer on the first shortened line of the panels: its hover shows the whole text.
            if shortened:
                move(wid, centre(shortened[0]['rect']), env)
            open(hover_go[i], 'w').close()
            lay = next_json(proc) or {}
            if shortened:
                check(lay.get('text_room', {}).get('tooltip'),
                      f'{where}: the shortened {shortened[0]["text"]!r} shows its whole text on hover')
            if name == 'module panel, registration':
                shoot(wid, os.path.join(a.out, f'text_room_{wdt}x{hgt}_{a.backend}.png'), env)
            # Down the panel a page at a time, to its end.
            seen = 0.0
            for page in range(1, PAGES):
                lay = next_json(proc) or {}
                scroll = lay.get('scrolls', {}).get(area, {})
                if scroll.get('scroll_y', 0.0) > seen + 1.0:
                    seen = scroll['scroll_y']
                    judge(lay, f'{where}, {seen:.0f} points down')
            scroll = lay.get('scrolls', {}).get(area, {})
            check(scroll.get('scroll_y', 0.0) + 1.0 >= scroll.get('scroll_max_y', 0.0),
                  f'{where}: the pages reach the end of the panel ({scroll.get("scroll_y", 0.0):.0f} of '
                  f'{scroll.get("scroll_max_y", 0.0):.0f} points)')
        out, err = finish(proc)
        check(proc.returncode == 0, f'the script ran to its end ({err.strip()[-300:]})')
        d.close()
    exit_with_checks()


if __name__ == '__main__':
    main()
