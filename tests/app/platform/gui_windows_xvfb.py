#!/usr/bin/env python3
"""Tool windows as OS windows of their own, under Xvfb with Mesa: the phantom's DX image opened in
a planar window by a `qrv-ui --display` script is an X window of its own with its title, size,
minimum size and pixels; moved, resized, closed through WM_DELETE_WINDOW and reopened it comes
back at the same place and size; under openbox "📌 Keep on top" toggles _NET_WM_STATE_ABOVE and
is off again on reopening.

usage: gui_windows_xvfb.py [--backend opengl|vulkan] --ui QRV_UI --dev QRV_DEV --out FOLDER
(the scripted window draws with OpenGL unless --backend vulkan is given)"""
import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from gui_xvfb import (check, click, close_window, exit_with_checks, find_prefix, finish, run,  # noqa: E402
                      script_run, Session, tool, wait_for, window_pixel)

from Xlib import X, display  # noqa: E402


def close_until_gone(disp, wid, timeout=30.0):
    """Sends WM_DELETE_WINDOW to wid (again every 2 s: a request in the first moments of a window
    now and then goes unanswered under Xvfb) until the window is destroyed; False on a timeout."""
    d = display.Display(disp)
    deadline = time.monotonic() + timeout
    sent = 0.0
    try:
        while time.monotonic() < deadline:
            if time.monotonic() - sent > 2.0:
                close_window(d, d.create_resource_object('window', wid))
                sent = time.monotonic()
            ids = set()
            stack = list(d.screen().root.query_tree().children)
            while stack:
                w = stack.pop()
                ids.add(w.id)
                try:
                    stack.extend(w.query_tree().children)
                except Exception:
                    pass
            if wid not in ids:
                return True
            time.sleep(0.05)
        return False
    finally:
        d.close()


def geometry(wid, env):
    out = tool(['xwininfo', '-id', wid], env)
    get = lambda key: int(re.search(key + r':\s+(-?\d+)', out).group(1))
    return get('Absolute upper-left X'), get('Absolute upper-left Y'), get('Width'), get('Height')


def net_state(w, d):
    prop = w.get_full_property(d.intern_atom('_NET_WM_STATE'), X.AnyPropertyType)
    names = [d.get_atom_name(a) for a in (prop.value if prop is not None else [])]
    return '_NET_WM_STATE_ABOVE' in names


def wm_manages_new_windows(disp, timeout=60.0):
    """Whether a window manager takes in a window mapped now: it has set WM_STATE on a probe window
    of ours. (It announces itself early in its start, and a window mapped before it watches the
    screen is never taken in: a probe not taken in within a second is replaced by a new one.)"""
    d = display.Display(disp)
    deadline = time.monotonic() + timeout
    try:
        root = d.screen().root
        while time.monotonic() < deadline:
            probe = root.create_window(0, 0, 10, 10, 0, d.screen().root_depth)
            probe.map()
            d.flush()
            try:
                if wait_for(lambda: managed(probe, d), min(1.0, max(deadline - time.monotonic(), 0.1))):
                    return True
            finally:
                probe.destroy()
                d.sync()
        return False
    finally:
        d.close()


def viewer_report(proc):
    """Where a scripted run stands, for a failed check: its last state (frame and script line)."""
    st = proc.ui.read()
    return f'last state {st}' if st is not None else 'no state written'


def managed(w, d):
    """Whether the window manager has taken the window in (its WM_STATE is set)."""
    try:
        return w.get_full_property(d.intern_atom('WM_STATE'), X.AnyPropertyType) is not None
    except Exception:
        return False


def main():
    with Session('windows', ('xwininfo', 'xprop', 'xdotool', 'import')) as s:
        a, disp, tmp, env = s.args, s.disp, s.tmp, s.env
        phantom = os.path.join(tmp, 'phantom')
        tool([a.dev, 'gen-test-data', phantom], env)
        go1, go2, go3 = (os.path.join(tmp, n) for n in ('go1', 'go2', 'go3'))

        # 1. Without a window manager: the planar window's own X window, then its geometry kept.
        proc = script_run(a.ui, [f'start {phantom}', 'settle', 'planar A DX', f'wait-file {go1}', 'wait-closed',
                                 'planar A DX', f'wait-file {go2}', 'quit'], env, tmp)
        d, w = find_prefix(disp, 'Quorvia: A: ')
        check(w is not None, 'the planar window is an X window titled "Quorvia: A: …"')
        if w is not None:
            wid = hex(w.id)
            wait_for(lambda: geometry(wid, env)[2:] == (560, 640), 60.0)
            x, y, width, height = geometry(wid, env)
            check((width, height) == (560, 640), f'it opens at 560 x 640 (got {width} x {height})')
            # The size limits are set after the window is mapped: on a busy machine they may
            # reach the X server a while after the title does.
            limited = wait_for(lambda: 'minimum size: 320 by 200' in tool(['xprop', '-id', wid, 'WM_NORMAL_HINTS'], env),
                               60.0)
            check(limited, 'its minimum size is 320 x 200')
            shot = os.path.join(a.out, 'planar_window.png')
            ok = run(['import', '-window', wid, shot], env).returncode == 0
            check(ok, 'a screenshot of the planar window')
            greys = set()
            for yy in range(100, 600, 25):
                for xx in range(40, 520, 40):
                    p = window_pixel(w, xx, yy)
                    if p is not None and p[0] == p[1] == p[2]:
                        greys.add(p[0])
            check(len(greys) >= 3, f'the window shows the image in grey levels ({len(greys)} levels probed)')
            tool(['sh', '-c', f'xdotool windowmove --sync {wid} 210 130 windowsize --sync {wid} 600 500 && echo ok'], env)
            # The viewer keeps the place and size it has been told of: the X server's geometry first,
            # then frames of the viewer that have taken its configure events.
            wait_for(lambda: geometry(wid, env)[2:] == (600, 500), 60.0)
            proc.ui.taken('the planar window moved and resized')
            before = geometry(wid, env)
            d.close()
            check(close_until_gone(disp, w.id), 'WM_DELETE_WINDOW closes the planar window')
            open(go1, 'w').close()
            d, w2 = find_prefix(disp, 'Quorvia: A: ')
            check(w2 is not None, 'the planar window opens again')
            if w2 is not None:
                wait_for(lambda: geometry(hex(w2.id), env) == before, 60.0)
                after = geometry(hex(w2.id), env)
                check(after == before, f'reopened at the same place and size ({before} -> {after})')
                d.close()
        open(go2, 'w').close()
        out, err = finish(proc)
        check(proc.returncode == 0, f'the scripted viewer ends cleanly ({proc.returncode}: {err.strip()[-300:]})')

        # 2. Under openbox: keep on top.
        if shutil.which('openbox') is None:
            check(False, 'openbox is installed for the window-manager checks')
        else:
            s.watch(subprocess.Popen(['openbox', '--sm-disable'], env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL))
            check(wm_manages_new_windows(disp), 'openbox manages the screen')
            proc = script_run(a.ui, [f'start {phantom}', 'settle', 'planar A DX', 'wait-closed', 'frame 10', 'planar A DX',
                                     f'wait-file {go3}', 'quit'], env, tmp)
            d, w = find_prefix(disp, 'Quorvia: A: ')
            check(w is not None, f'the planar window opens under openbox ({viewer_report(proc)})')
            if w is not None:
                wid = hex(w.id)
                check(wait_for(lambda: managed(w, d), 60.0), 'openbox manages the planar window')
                proc.ui.taken('the planar window managed')
                _, _, width, _ = geometry(wid, env)
                states = []
                for want in (True, False):
                    click(wid, (width - 55, 16), env, main=False)
                    wait_for(lambda: net_state(w, d) == want, 60.0)
                    states.append(net_state(w, d))
                check(states == [True, False], f'"📌 Keep on top" toggles _NET_WM_STATE_ABOVE on and off ({states})')
                click(wid, (width - 55, 16), env, main=False)
                check(wait_for(lambda: net_state(w, d), 60.0), 'on again before closing')
                d.close()
                check(close_until_gone(disp, w.id), 'the planar window closes under openbox')
                d, w2 = find_prefix(disp, 'Quorvia: A: ')
                if w2 is not None:
                    # Once openbox manages it and the viewer has drawn on that, the state is final.
                    check(wait_for(lambda: managed(w2, d), 60.0), 'openbox manages the reopened window')
                    proc.ui.taken('the planar window reopened')
                    check(not net_state(w2, d), 'keep-on-top is off on reopening')
                    d.close()
                else:
                    check(False, 'the planar window reopens under openbox')
            open(go3, 'w').close()
            report = viewer_report(proc)
            out, err = finish(proc)
            check(proc.returncode == 0,
                  f'the scripted viewer ends cleanly under openbox ({proc.returncode}; {report}: {err.strip()[-600:]})')

            # 3. A planar window opened while the viewer then waits for input, as an interactive one
            # does: openbox maps it after the viewer's first passes, and the picture must come all
            # the same, with nobody moving the pointer over it.
            proc = script_run(a.ui, [f'start {phantom}', 'settle', 'planar A DX', 'idle 10', 'quit'], env, tmp)
            d, w = find_prefix(disp, 'Quorvia: A: ')
            check(w is not None, f'the planar window opens under openbox ({viewer_report(proc)})')
            if w is not None:
                check(wait_for(lambda: managed(w, d), 60.0), 'openbox manages the planar window')

                def greys():
                    seen = set()
                    for yy in range(100, 300, 25):
                        for xx in range(40, 520, 40):
                            p = window_pixel(w, xx, yy)
                            if p is not None and p[0] == p[1] == p[2]:
                                seen.add(p[0])
                    return len(seen)
                check(wait_for(lambda: greys() >= 3, 8.0),
                      f'the idle viewer\'s planar window shows its image ({greys()} grey levels probed)')
                d.close()
            out, err = finish(proc)
            check(proc.returncode == 0, f'the idling viewer ends cleanly ({proc.returncode}: {err.strip()[-300:]})')
    exit_with_checks()


if __name__ == '__main__':
    main()
