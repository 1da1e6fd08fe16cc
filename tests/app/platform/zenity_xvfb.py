#!/usr/bin/env python3
"""The real desktop folder dialog once, under Xvfb with Mesa: in the viewer window driven by a
`qrv-ui --display` script, File > "📂 Add DICOM folder" > "A · empty" starts Debian's `zenity`; the
phantom's folder is typed into its GTK chooser with `xdotool` (Ctrl+L, the path, Return) and the
viewer loads the phantom into workspace A. The chooser is set to start in the working folder
(GSettings' key file, the test's own configuration), since its default start, the recent files,
takes no typed folder.

usage: zenity_xvfb.py --ui QRV_UI --dev QRV_DEV --out FOLDER"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from gui_xvfb import (centre, check, click, exit_with_checks, find_prefix, finish, move, next_json,  # noqa: E402
                      open_gate, run, script_run, Session, tool, viewer_window, wait_for)

from Xlib import X  # noqa: E402

TITLE = 'Select DICOM folder to add to workspace A'


def picture(w):
    """The window's pixels as the X server holds them, or None."""
    try:
        g = w.get_geometry()
        return w.get_image(0, 0, g.width, g.height, X.ZPixmap, 0xffffffff).data
    except Exception:
        return None


def chooser_drawn(w):
    """Whether the chooser's window is mapped and shows more than one fill (GTK has drawn it). The
    whole window is read: its text and icons cover a small share of it, which a grid of sample
    points can miss on every row (the listed folder decides where the rows fall)."""
    try:
        if w.get_attributes().map_state != X.IsViewable:
            return False
    except Exception:
        return False
    data = picture(w)
    if not data or len(data) % 4:
        return False
    return len(set(memoryview(data).cast('I'))) > 2


def main():
    with Session('zenity', ('xdotool', 'zenity', 'import'), backend=False,
                 drop=('FLATPAK_ID', 'APPIMAGE', 'SNAP', 'SNAP_USER_COMMON', 'XDG_CURRENT_DESKTOP')) as s:
        a, disp, tmp, env = s.args, s.disp, s.tmp, s.env
        cfg = env['XDG_CONFIG_HOME']
        os.makedirs(os.path.join(cfg, 'glib-2.0', 'settings'))
        with open(os.path.join(cfg, 'glib-2.0', 'settings', 'keyfile'), 'w') as f:
            f.write("[org/gtk/settings/file-chooser]\nstartup-mode='cwd'\n")
        env.update(GSETTINGS_BACKEND='keyfile', GTK_USE_PORTAL='0')
        # A folder name with a space and a non-ASCII letter, typed as it stands.
        phantom = os.path.join(tmp, 'phantom ü')
        tool([a.dev, 'gen-test-data', phantom, '--no-extras'], env)
        go = [os.path.join(tmp, f'go{i}') for i in range(3)]
        lines = ['start', 'frame 10', 'rects', f'wait-file {go[0]}',  # the bar
                 'frame 10', 'rects', f'wait-file {go[1]}',  # File open
                 'frame 10', 'rects', f'wait-file {go[2]}',  # the folder sub-menu open
                 ] + ['frame 30', 'settle', 'print'] * 20 + ['quit']
        proc = script_run(a.ui, lines, env, tmp)
        d, w = viewer_window(disp, 'Quorvia: Viewer', proc, go)
        wid = hex(w.id)
        bar = next_json(proc) or {}
        click(wid, centre(bar.get('menu File', [0, 0, 0, 0])), env)
        open_gate(proc, go[0])
        file_menu = next_json(proc) or {}
        folder = 'menu File/📂 Add DICOM folder'
        check(folder in file_menu, 'the File menu shows "📂 Add DICOM folder"')
        if folder in file_menu:
            move(wid, centre(file_menu[folder]), env)
        open_gate(proc, go[1])
        sub = next_json(proc) or {}
        row = folder + '/A · empty'
        check(row in sub, 'the sub-menu lists "A · empty"')
        if row in sub:
            r = sub[row]
            move(wid, (int(r[0]) + 4, int((r[1] + r[3]) / 2)), env)
            click(wid, centre(r), env, holds=True)  # the chooser runs from the frame of the release
        dd, zw = find_prefix(disp, TITLE, timeout=60)
        check(zw is not None, f'zenity\'s chooser "{TITLE}" is up')
        if zw is not None:
            # GTK takes input only once the chooser is drawn, which a busy machine delays: the
            # folder is typed again while the chooser stays open.
            still = zw
            for attempt in range(4):
                drawn = wait_for(lambda: chooser_drawn(zw), 120)
                check(drawn or attempt > 0, 'zenity\'s chooser is mapped and drawn')
                tool(['sh', '-c', f'xdotool windowfocus --sync {zw.id} && echo ok'], env)
                # Each key step once the chooser has drawn the one before: the location entry that
                # Ctrl+L opens, then the typed folder.
                shown = picture(zw)
                tool(['sh', '-c', 'xdotool key ctrl+l && echo ok'], env)
                wait_for(lambda: picture(zw) != shown, 30)
                tool(['sh', '-c', 'xdotool key ctrl+a && echo ok'], env)
                shown = picture(zw)
                typed = run(['xdotool', 'type', '--delay', '40', phantom + '/'], env)
                check(typed.returncode == 0, f'the folder is typed ({typed.stderr.strip()})')
                wait_for(lambda: picture(zw) != shown, 30)
                if attempt == 0:
                    run(['import', '-window', 'root', os.path.join(a.out, 'zenity_chooser.png')], env)
                tool(['sh', '-c', 'xdotool key Return && echo ok'], env)
                # The chooser closes as it answers; the viewer then starts the load.
                end = time.monotonic() + 10 + 10 * attempt
                while time.monotonic() < end:
                    d2, still = find_prefix(disp, TITLE, timeout=0.2)
                    if still is None:
                        break
                    d2.close()
                    time.sleep(0.1)
                if still is None:
                    break
            dd.close()
            check(still is None, 'the chooser closed on Return')
        open(go[2], 'w').close()
        # The answer reaches the viewer some frames after the chooser closed: the script prints
        # the state up to twenty times, each after the loads have settled.
        for _ in range(20):
            state = next_json(proc) or {}
            if state.get('studies', [False])[0] is True:
                break
        check(state.get('studies', [False])[0] is True,
              f'workspace A holds the phantom ({state.get("studies")}, status {state.get("status")!r})')
        out, err = finish(proc, timeout=120)
        check(proc.returncode == 0, f'qrv-ui exits 0 ({err.strip()[-400:]})')
    exit_with_checks()


if __name__ == '__main__':
    main()
