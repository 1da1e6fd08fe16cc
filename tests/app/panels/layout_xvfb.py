#!/usr/bin/env python3
"""The main window's layout on a real display, under Xvfb with Mesa, with the phantom loaded and
the structure editor unfolded on its target: at 900 × 520 and at 1920 × 1080 no two panels
overlap, the panes lie inside the central area without overlapping each other, the status bar's
value and every pane title are whole (their text as shown, measured with the font, against the
room they were given: the `texts` of the `layout` line), every column of a
drawn result table is at least its least width, and every button of the editor's rows and of its
Combine rows (↑ ↓ ✖) lies where the module panel's horizontal scroll bar reaches (rectangles and
widths from the `layout` line of a `qrv-ui --display` script). Escape closes an open menu of the
menu bar; clicks held 0.05 s and 1 s both work the data tree's strip button, and clicks held
0.05 s, 0.25 s and 1 s all open the CT presets drop-down. A screenshot at each size is written
for a person to look at.

usage: layout_xvfb.py [--backend opengl|vulkan] --ui QRV_UI --dev QRV_DEV --out FOLDER"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from gui_xvfb import (centre, check, click, exit_with_checks, finish, key, move, next_json, press_button,  # noqa: E402
                      release_button, script_run, Session, shoot, tool, viewer_window)


def overlap(a, b):
    """Whether two rectangles (x0, y0, x1, y1) share more than their edges (1 point of rounding)."""
    return min(a[2], b[2]) - max(a[0], b[0]) > 1.0 and min(a[3], b[3]) - max(a[1], b[1]) > 1.0


def inside(a, b):
    return a[0] >= b[0] - 1 and a[1] >= b[1] - 1 and a[2] <= b[2] + 1 and a[3] <= b[3] + 1


def check_layout(lay, size):
    panels = lay.get('panels', {})
    names = sorted(panels)
    check(len(names) >= 4, f'{size}: the panels are drawn ({", ".join(names)})')
    for i, a in enumerate(names):
        for b in names[i + 1:]:
            if a == 'central' or b == 'central':
                continue  # the central area is what the others leave; checked against the panes
            check(not overlap(panels[a], panels[b]), f'{size}: panels {a} and {b} do not overlap')
    panes = lay.get('panes', [])
    check(len(panes) >= 3, f'{size}: the panes are drawn ({len(panes)})')
    central = panels.get('central')
    for i, p in enumerate(panes):
        if central:
            check(inside(p, central), f'{size}: pane {i} lies inside the central area')
        for j in range(i + 1, len(panes)):
            check(not overlap(p, panes[j]), f'{size}: panes {i} and {j} do not overlap')
    for tid, t in lay.get('tables', {}).items():
        narrow = [w for w in t['widths'] if w + 0.5 < t['min']]
        check(not narrow, f'{size}: table {tid} has every column at least {t["min"]:.0f} points wide')


def check_texts(lay, size):
    """The status bar's value and every pane title are drawn whole: the text shown is the whole
    text, and its width, measured with the font, fits the room the bar or the pane gave it."""
    texts = lay.get('texts', {})
    value = texts.get('status/A value')
    check(value is not None and value['whole'].endswith((' HU', 'no slice')),
          f'{size}: the status bar shows the value at the crosshair ({value and value["whole"]!r})')
    if value:
        check(value['shown'] == value['whole'] and value['width'] <= value['room'] + 0.5,
              f'{size}: the status bar\'s value is whole ({value["shown"]!r}, {value["width"]:.1f} of '
              f'{value["room"]:.1f} points)')
    dose = texts.get('status/A dose')
    if dose:
        check(dose['shown'] == dose['whole'] and dose['width'] <= dose['room'] + 0.5,
              f'{size}: the status bar\'s dose is whole ({dose["shown"]!r})')
    position = texts.get('status/A position')
    check(position is not None and position['width'] <= position['room'] + 0.5,
          f'{size}: the position fits what the value leaves it ({position and position["shown"]!r})')
    if size == '900x520' and position:
        check(position['shown'] != position['whole'],
              f'{size}: the position gave way (the line is too long for the bar: the check has something to see)')
    titles = {k: t for k, t in texts.items() if k.startswith('pane/') and k.endswith('/title')}
    check(len(titles) >= 3, f'{size}: the pane titles are drawn ({len(titles)})')
    for k, t in sorted(titles.items()):
        check(t['shown'] == t['whole'] and t['width'] <= t['room'] + 0.5,
              f'{size}: {k} is whole beside its slice counter ({t["shown"]!r}, {t["width"]:.1f} of '
              f'{t["room"]:.1f} points)')
        counter = texts.get(k[:-len('title')] + 'counter')
        check(counter is not None and counter['width'] <= counter['room'] + 0.5,
              f'{size}: {k[:-6]} shows its slice counter whole ({counter and counter["shown"]!r})')


def check_reachable(lay, rects, size):
    """Every button of the structure editor's action rows lies in the module panel's scroll area or
    beyond its right edge by no more than the area scrolls, with a scroll bar to do it."""
    area = lay.get('scrolls', {}).get('modules_scroll')
    buttons = {k: r for k, r in rects.items() if k.startswith('structure/act/')}
    check(area is not None and len(buttons) >= 20, f'{size}: the structure editor is drawn ({len(buttons)} buttons)')
    combine = {k: r for k, r in rects.items() if k.startswith('structure/combine/')}
    check(len(combine) == 6, f'{size}: the Combine rows show their ↑ ↓ ✖ ({len(combine)} buttons)')
    buttons.update(combine)
    if area is None:
        return
    x1 = area['rect'][2]
    beyond = {k: r[2] - x1 for k, r in buttons.items() if r[2] > x1 + 1}
    for k, over in sorted(beyond.items()):
        check(area['scrollbar_x'] and area['scroll_max_x'] + 1 >= over,
              f'{size}: {k.split("/", 1)[1]} is reached by scrolling ({over:.0f} points beyond the edge, '
              f'the area scrolls {area["scroll_max_x"]:.0f})')
    if size == '900x520':
        check(bool(beyond), f'{size}: some buttons lie beyond the panel\'s edge (the check has something to see)')


def main():
    with Session('layout', ('xdotool', 'import')) as s:
        a, disp, tmp, env = s.args, s.disp, s.tmp, s.env
        phantom = os.path.join(tmp, 'phantom')
        tool([a.dev, 'gen-test-data', phantom], env)
        go = [os.path.join(tmp, f'go{i}') for i in range(13)]
        # The structure editor unfolded on the phantom's target: its rows are the widest content of
        # the module panel.
        # Two rows in its Combine part (TARGET and CORD of the phantom's structure set).
        lines = ['start ' + phantom, 'settle', 'modules-open editor', 'edit-roi A 1', 'se-combine-row A 0 0 1',
                 'se-combine-row A 0 0 2', 'frame 5', 'editor-part 2', 'frame 20', 'layout', 'rects']
        for g in go:
            lines += [f'wait-file {g}', 'frame 20', 'layout', 'rects']
        lines.append('quit')
        proc = script_run(a.ui, lines, env, tmp)
        d, w = viewer_window(disp, 'Quorvia', proc, go)
        wid = w.id

        def step(i):
            open(go[i], 'w').close()
            lay, rects = next_json(proc) or {}, next_json(proc) or {}
            return lay, rects

        def held(xy, seconds):
            # The press lasts `seconds` of wall time: the length of the click is what is checked.
            move(wid, xy, env)
            press_button(wid, env)
            time.sleep(seconds)
            release_button(wid, env)

        next_json(proc)
        next_json(proc)
        shots = {}
        lay = rects = {}
        for i, (wdt, hgt) in enumerate(((900, 520), (1920, 1080))):
            tool(['sh', '-c', f'xdotool windowsize {wid} {wdt} {hgt} && echo ok'], env)
            lay, rects = step(i)
            win = lay.get('window', [0, 0, 0, 0])
            size = f'{wdt}x{hgt}'
            check(abs(win[2] - win[0] - wdt) < 2 and abs(win[3] - win[1] - hgt) < 2,
                  f'{size}: the window took the size ({win})')
            check_layout(lay, size)
            check_texts(lay, size)
            check_reachable(lay, rects, size)
            png = os.path.join(a.out, f'layout_{size}_{a.backend}.png')
            shots[size] = shoot(wid, png, env)
            check(shots[size], f'{size}: a screenshot')
        # Escape closes an open menu.
        file_menu = rects.get('menu File')
        check(file_menu is not None, 'the File menu is drawn')
        click(wid, centre(file_menu or [0, 0, 0, 0]), env)
        lay, rects = step(2)
        check(lay.get('popups') == 1, f'a click opens the File menu ({lay.get("popups")} popups)')
        key(str(wid), ['Escape'], env)
        lay, rects = step(3)
        check(lay.get('popups') == 0, f'Escape closes it ({lay.get("popups")} popups)')
        # A short and a long click both work a button that acts on release.
        strip = lay.get('panels', {}).get('side##toggle')
        check(strip is not None, 'the data tree\'s strip is drawn')
        spot = centre(strip or [0, 0, 0, 0])
        spot = (spot[0], int(strip[1]) + 15) if strip else spot
        check('side' in lay.get('panels', {}), 'the data tree is open')
        held(spot, 0.05)
        lay, rects = step(4)
        check('side' not in lay.get('panels', {}), 'a 0.05 s click on the strip closes the data tree')
        held(spot, 1.0)
        lay, rects = step(5)
        check('side' in lay.get('panels', {}), 'a 1 s click on the strip opens it again')
        # A drop-down opens on release: held 0.05 s, 0.25 s and 1 s it opens every time.
        presets = rects.get('presets')
        check(presets is not None, 'the CT presets drop-down is drawn')
        k = 6
        for seconds in (0.05, 0.25, 1.0):
            held(centre(presets or [0, 0, 0, 0]), seconds)
            lay, rects = step(k)
            check(lay.get('popups') == 1, f'a {seconds} s click opens the CT presets ({lay.get("popups")} popups)')
            key(str(wid), ['Escape'], env)
            lay, rects = step(k + 1)
            check(lay.get('popups') == 0, f'Escape closes them ({lay.get("popups")} popups)')
            k += 2
        for g in go[k:]:
            open(g, 'w').close()
        out, err = finish(proc)
        check(proc.returncode == 0, f'the script ran to its end ({err.strip()[-300:]})')
        d.close()
    exit_with_checks()


if __name__ == '__main__':
    main()
