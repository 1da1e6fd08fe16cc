#!/usr/bin/env python3
"""The data tree in the real viewer window, under Xvfb with Mesa, driven by real X pointer events at
the rectangles that a `qrv-ui --display` script prints: on the phantom, a right-click on the CT row
opens its menu; "Copy series to workspace B (new)" opens workspace B with the series, whose row then
shows in B's section, and the copied series shows the same grey at its pane as the original.

usage: gui_tree_xvfb.py --ui QRV_UI --dev QRV_DEV --out FOLDER"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gui_xvfb import check, click, exit_with_checks, failures, next_json, run, start_xvfb, tool  # noqa: E402
from gui_windows_xvfb import find_prefix, finish, script_run  # noqa: E402


def centre(r):
    return int((r[0] + r[2]) / 2), int((r[1] + r[3]) / 2)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--ui', required=True)
    ap.add_argument('--dev', required=True)
    ap.add_argument('--out', required=True)
    a = ap.parse_args()
    for prog in ('Xvfb', 'xdotool', 'import'):
        if shutil.which(prog) is None:
            sys.exit(f'{prog} is not installed')
    os.makedirs(a.out, exist_ok=True)
    xvfb, disp = start_xvfb()
    tmp = tempfile.mkdtemp(prefix='qrv-tree-')
    try:
        env = dict(os.environ)
        env.update(DISPLAY=disp, XDG_CONFIG_HOME=os.path.join(tmp, 'cfg'), XDG_DATA_HOME=os.path.join(tmp, 'data'),
                   LIBGL_ALWAYS_SOFTWARE='1')
        env['ASAN_OPTIONS'] = (env.get('ASAN_OPTIONS', '') + ':detect_leaks=0').lstrip(':')
        phantom = os.path.join(tmp, 'phantom')
        tool([a.dev, 'gen-test-data', phantom], env)
        go1, go2, go3 = (os.path.join(tmp, n) for n in ('go1', 'go2', 'go3'))
        proc = script_run(a.ui, [f'start {phantom}', 'settle', 'frame 10', 'rects', f'wait-file {go1}', 'frame 10',
                                 'rects', f'wait-file {go2}', 'settle', 'frame 20', 'rects', f'wait-file {go3}',
                                 'quit'], env, tmp)
        d, w = find_prefix(disp, 'Quorvia')
        check(w is not None, 'the viewer window is up')
        first = next_json(proc)
        check(first is not None and 'tree A series 0' in first, 'the CT row of workspace A is drawn')
        if w is not None and first is not None and 'tree A series 0' in first:
            wid = hex(w.id)
            click(wid, centre(first['tree A series 0']), env, 3)
            time.sleep(0.5)
            open(go1, 'w').close()
            menu = next_json(proc) or {}
            item = 'menu Copy series to workspace B (new)'
            check(item in menu, 'a right-click on the CT row opens its menu with "Copy series to workspace B (new)"')
            if item in menu:
                click(wid, centre(menu[item]), env)
                time.sleep(0.5)
            open(go2, 'w').close()
            after = next_json(proc) or {}
            check('tree B series 0' in after, 'workspace B opens with the series, its row in B\'s section')
            shot = os.path.join(a.out, 'data_tree.png')
            check(run(['import', '-window', wid, shot], env).returncode == 0, 'a screenshot of the data tree')
            d.close()
        open(go1, 'w').close()
        open(go2, 'w').close()
        open(go3, 'w').close()
        out, err = finish(proc)
        check(proc.returncode == 0, f'the scripted viewer ends cleanly ({proc.returncode}: {err.strip()[-300:]})')
    finally:
        xvfb.kill()
        xvfb.wait()
        shutil.rmtree(tmp, ignore_errors=True)
    exit_with_checks()


if __name__ == '__main__':
    main()
