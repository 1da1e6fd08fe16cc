#!/usr/bin/env python3
"""The menu bar in the real viewer window, under Xvfb with Mesa, driven by real X pointer events at
the rectangles that a `qrv-ui --display` script prints: View > "☀ Light" turns the bare central
fill to (190, 190, 190); File > "📂 Add DICOM folder" > "B · empty", with a stand-in `zenity` on
PATH answering the phantom's folder, opens workspace B and loads the phantom's CT, and the centres of B's three
panes show the phantom's 100 HU target sphere under the 40/400 window; Settings > MCP server >
"Copy client configuration" puts the client entry on the X clipboard (read back through the
CLIPBOARD selection); File > Quit ends the program with exit status 0. A screenshot of the loaded
window is written for a person to look at.

usage: gui_bars_xvfb.py --ui QRV_UI --dev QRV_DEV --out FOLDER"""
import json
import os
import shutil
import stat
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from gui_xvfb import (centre, check, click, exit_with_checks, finish, move, next_json, open_gate,  # noqa: E402
                      pixel, run, script_run, Session, tool, viewer_window, wait_clipboard)


def main():
    with Session('bars', ('xdotool', 'import', 'convert'), backend=False,
                 drop=('FLATPAK_ID', 'APPIMAGE', 'SNAP', 'SNAP_USER_COMMON', 'XDG_CURRENT_DESKTOP')) as s:
        a, disp, tmp, env = s.args, s.disp, s.tmp, s.env
        phantom = os.path.join(tmp, 'phantom')
        bin_dir = os.path.join(tmp, 'bin')
        os.makedirs(bin_dir)
        zenity = os.path.join(bin_dir, 'zenity')
        with open(zenity, 'w') as f:
            f.write('#!/bin/sh\necho "$@" >> "$QRV_STANDIN_LOG"\nprintf "%s\\n" "$QRV_STANDIN_ANSWER"\n')
        os.chmod(zenity, os.stat(zenity).st_mode | stat.S_IXUSR)
        env.update(PATH=bin_dir + os.pathsep + env.get('PATH', ''), QRV_STANDIN_ANSWER=phantom,
                   QRV_STANDIN_LOG=os.path.join(tmp, 'standin.log'))
        tool([a.dev, 'gen-test-data', os.path.join(tmp, 'full')], env)
        # The CT slices alone: no dose wash or plan marker over the pane centres.
        os.makedirs(phantom)
        for f in os.listdir(os.path.join(tmp, 'full')):
            if f.startswith('CT_') and f.endswith('.dcm'):
                shutil.copy(os.path.join(tmp, 'full', f), phantom)
        go = [os.path.join(tmp, f'go{i}') for i in range(12)]
        lines = ['start', 'frame 10', 'rects', f'wait-file {go[0]}',  # R0: the bar
                 'frame 10', 'rects', f'wait-file {go[1]}',  # R1: View open
                 'frame 10', 'panes', f'wait-file {go[2]}',  # light, menu closed
                 'frame 10', 'rects', f'wait-file {go[3]}',  # R3: File open
                 'frame 10', 'rects', f'wait-file {go[4]}',  # R4: the folder sub-menu open
                 'settle', 'frame 20', 'panes', f'wait-file {go[5]}',  # B loaded
                 'frame 10', 'rects', f'wait-file {go[6]}',  # Settings open
                 'frame 10', 'rects', f'wait-file {go[7]}',  # MCP sub-menu open
                 'frame 10', 'rects', f'wait-file {go[8]}',  # copied; the bar
                 'frame 10', 'rects', f'wait-file {go[9]}',  # File open; Quit clicked
                 'frame 600', 'quit']
        proc = script_run(a.ui, lines, env, tmp)
        d, w = viewer_window(disp, 'Quorvia', proc, go)
        wid = hex(w.id)

        def step(i):
            open_gate(proc, go[i])

        bar = next_json(proc) or {}
        check('menu View' in bar and 'menu File' in bar, 'the menu bar\'s buttons are drawn')
        click(wid, centre(bar.get('menu View', [0, 0, 0, 0])), env)
        step(0)
        view = next_json(proc) or {}
        check('menu View/☀ Light' in view, 'the View menu shows "☀ Light"')
        if 'menu View/☀ Light' in view:
            click(wid, centre(view['menu View/☀ Light']), env)
        click(wid, (900, 600), env)  # closes the View menu
        step(1)
        state = next_json(proc) or {}
        check(state.get('theme') == 'light', f'the theme is light ({state.get("theme")})')
        light_png = os.path.join(a.out, 'bars_light.png')
        check(run(['import', '-window', wid, light_png], env).returncode == 0, 'a screenshot after "☀ Light"')
        if os.path.exists(light_png):
            got = pixel(light_png, 11, 600, env)
            check(got == (190, 190, 190), f'the central fill is (190, 190, 190) (got {got})')
        click(wid, centre(bar.get('menu File', [0, 0, 0, 0])), env)
        step(2)
        file_menu = next_json(proc) or {}
        folder = 'menu File/📂 Add DICOM folder'
        check(folder in file_menu, 'the File menu shows "📂 Add DICOM folder"')
        if folder in file_menu:
            move(wid, centre(file_menu[folder]), env)
        step(3)
        sub = next_json(proc) or {}
        row = folder + '/B · empty'
        check(row in sub and folder + '/A · empty' in sub, 'the sub-menu lists "A · empty" and "B · empty"')
        if row in sub:
            # Along the row first, then onto it, so that the pointer stays inside the open menus.
            r = sub[row]
            move(wid, (int(r[0]) + 4, int((r[1] + r[3]) / 2)), env)
            click(wid, centre(r), env)
        step(4)
        loaded = next_json(proc) or {}
        check(loaded.get('open') == [0, 1] and loaded.get('studies', [None, None])[1] is True,
              f'workspace B is open and holds the phantom ({loaded.get("open")}, {loaded.get("studies")})')
        shot = os.path.join(a.out, 'bars_loaded.png')
        check(run(['import', '-window', wid, shot], env).returncode == 0, 'a screenshot of the loaded window')
        panes = [p for p in loaded.get('panes', []) if p[0] == 'B' and p[1] in (0, 1, 2)]
        check(len(panes) == 3, f'three panes of B are drawn ({len(panes)})')
        if os.path.exists(shot):
            # The pane centres lie in the phantom's target sphere (100 HU): under the 40/400 window
            # (100 + 160) × 255 / 400 truncates to 165.
            for p in panes:
                x, y = int((p[2] + p[4]) / 2), int((p[3] + p[5]) / 2)
                got = pixel(shot, x, y, env)
                check(got == (165, 165, 165), f'pane {p[1]} of B at ({x}, {y}) shows 165 (got {got})')
        log = open(env['QRV_STANDIN_LOG']).read() if os.path.exists(env['QRV_STANDIN_LOG']) else ''
        check('Select DICOM folder to add to workspace B' in log and '--directory' in log,
              f'the stand-in dialog was asked for a folder for B ({log.strip()!r})')

        click(wid, centre(bar.get('menu Settings', [0, 0, 0, 0])), env)
        step(5)
        settings = next_json(proc) or {}
        mcp = 'menu Settings/MCP server'
        check(mcp in settings, 'the Settings menu shows "MCP server"')
        if mcp in settings:
            move(wid, centre(settings[mcp]), env)
        step(6)
        sub = next_json(proc) or {}
        copy = mcp + '/Copy client configuration'
        check(copy in sub, 'the MCP sub-menu shows "Copy client configuration"')
        if copy in sub:
            r = sub[copy]
            move(wid, (int(r[0]) + 4, int((r[1] + r[3]) / 2)), env)
            click(wid, centre(r), env)
        server = os.path.join(os.path.dirname(os.path.realpath(a.ui)), 'qrv-mcp')
        expected = ('{\n  "mcpServers": {\n    "quorvia": {\n      "command": ' + json.dumps(server) +
                    ',\n      "args": []\n    }\n  }\n}\n')
        got = wait_clipboard(disp, expected)
        check(got == expected, f'the clipboard holds the client entry ({got!r})')
        step(7)
        next_json(proc)
        click(wid, centre(bar.get('menu File', [0, 0, 0, 0])), env)
        step(8)
        file_menu = next_json(proc) or {}
        check('menu File/Quit' in file_menu, 'the File menu shows "Quit"')
        if 'menu File/Quit' in file_menu:
            click(wid, centre(file_menu['menu File/Quit']), env, ends=True)
        step(9)
        d.close()
        for g in go:
            open(g, 'w').close()
        out, err = finish(proc, timeout=120)
        check(proc.returncode == 0, f'Quit ends the program with exit status 0 ({proc.returncode}: {err.strip()[-300:]})')
    exit_with_checks()


if __name__ == '__main__':
    main()
