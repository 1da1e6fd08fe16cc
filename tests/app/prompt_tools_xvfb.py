#!/usr/bin/env python3
"""The slice propagation box in the real viewer under Xvfb with Mesa: a `qrv-ui --display` script
loads the phantom's CT and switches the auto tools module on; the section and the tool's header are
clicked with xdotool, then a left drag in the axial pane draws the box. The box the viewer holds must
span the drag, and the window's pixels on its outline, read from the X server, must be the outline
colour (255, 205, 60) at the rectangle the box projects to. A screenshot is left in the out folder.

usage: prompt_tools_xvfb.py [--backend opengl|vulkan] --ui QRV_UI --dev QRV_DEV --out FOLDER"""
import argparse
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gui_xvfb import check, click, exit_with_checks, next_json, run, start_xvfb, tool, window_pixel  # noqa: E402
from gui_windows_xvfb import find_prefix, finish, script_run  # noqa: E402

OUTLINE = (255, 205, 60)


def near(p, want, tol=3):
    return p is not None and all(abs(a - b) <= tol for a, b in zip(p, want))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--ui', required=True)
    ap.add_argument('--dev', required=True)
    ap.add_argument('--out', required=True)
    ap.add_argument('--backend', choices=('opengl', 'vulkan'), default='opengl')
    a = ap.parse_args()
    for prog in ('Xvfb', 'xdotool', 'import'):
        if shutil.which(prog) is None:
            sys.exit(f'{prog} is not installed')
    os.makedirs(a.out, exist_ok=True)
    xvfb, disp = start_xvfb()
    tmp = tempfile.mkdtemp(prefix='qrv-prompt-')
    proc = None
    try:
        env = dict(os.environ)
        env.update(DISPLAY=disp, XDG_CONFIG_HOME=os.path.join(tmp, 'cfg'), XDG_DATA_HOME=os.path.join(tmp, 'data'),
                   LIBGL_ALWAYS_SOFTWARE='1', WGPU_BACKEND=a.backend)
        env['ASAN_OPTIONS'] = (env.get('ASAN_OPTIONS', '') + ':detect_leaks=0').lstrip(':')
        full = os.path.join(tmp, 'full')
        tool([a.dev, 'gen-test-data', full, '--no-extras'], env)
        ct = os.path.join(tmp, 'ct')
        os.makedirs(ct)
        for f in os.listdir(full):
            if f.startswith('CT'):
                shutil.copy(os.path.join(full, f), ct)
        go = [os.path.join(tmp, f'go{i}') for i in range(4)]
        lines = [f'start {ct}', 'settle', 'prompt module', 'frame 20', 'rects', f'wait-file {go[0]}',
                 'frame 20', 'rects', f'wait-file {go[1]}',
                 'frame 20', 'prompt box', f'wait-file {go[2]}',
                 'frame 20', 'prompt box', f'wait-file {go[3]}', 'quit']
        proc = script_run(a.ui, lines, env, tmp)
        d, w = find_prefix(disp, 'Quorvia')
        check(w is not None, 'the viewer window is up')
        if w is None:
            for g in go:
                open(g, 'w').close()
            finish(proc)
            raise SystemExit(1)
        wid = hex(w.id)

        def centre(r):
            return int((r[0] + r[2]) / 2), int((r[1] + r[3]) / 2)

        rects = next_json(proc) or {}
        tool_header = 'auto_tools/⏩ Slice propagation'
        if tool_header not in rects and 'auto_tools/header' in rects:
            click(wid, centre(rects['auto_tools/header']), env)
        time.sleep(0.5)
        open(go[0], 'w').close()
        rects = next_json(proc) or {}
        check(tool_header in rects, 'the slice propagation header is drawn')
        if tool_header in rects:
            click(wid, centre(rects[tool_header]), env)
        time.sleep(0.5)
        open(go[1], 'w').close()

        state = next_json(proc) or {}
        check(state.get('shown') is True, f'the tool form is drawn ({state})')
        pane = state.get('pane')
        check(pane is not None, 'the axial pane of A is drawn')
        if pane:
            cx, cy = int((pane[0] + pane[2]) / 2), int((pane[1] + pane[3]) / 2)
            p0, p1 = (cx - 60, cy - 40), (cx + 50, cy + 45)
            cmd = (f'xdotool mousemove --window {wid} {p0[0]} {p0[1]} sleep 0.3 mousedown 1 sleep 0.3 '
                   f'mousemove --window {wid} {cx} {cy} sleep 0.3 '
                   f'mousemove --window {wid} {p1[0]} {p1[1]} sleep 0.5 mouseup 1 sleep 0.3 '
                   f'mousemove --window {wid} 5 5 && echo ok')
            tool(['sh', '-c', cmd], env)
        time.sleep(0.5)
        open(go[2], 'w').close()

        state = next_json(proc) or {}
        box, screen = state.get('box'), state.get('screen')
        check(box is not None and screen is not None, f'the drag left a box ({state})')
        if pane and box and screen:
            x0, y0, x1, y1 = screen
            check(abs(x0 - p0[0]) <= 1.5 and abs(y0 - p0[1]) <= 1.5 and abs(x1 - p1[0]) <= 1.5
                  and abs(y1 - p1[1]) <= 1.5, f'the box spans the drag ({screen} for {p0} to {p1})')
            # The outline is 2 points wide about the projected edges: probe the middle of each edge
            # and the pixel on either side of it.
            probes = {
                'top': [(int((x0 + x1) / 2), int(round(y0)) + k) for k in (-1, 0, 1)],
                'bottom': [(int((x0 + x1) / 2), int(round(y1)) + k) for k in (-1, 0, 1)],
                'left': [(int(round(x0)) + k, int((y0 + y1) / 2)) for k in (-1, 0, 1)],
                'right': [(int(round(x1)) + k, int((y0 + y1) / 2)) for k in (-1, 0, 1)],
            }
            for edge, pts in probes.items():
                got = [window_pixel(w, x, y) for x, y in pts]
                check(any(near(p, OUTLINE) for p in got), f'the {edge} edge is drawn in {OUTLINE} (got {got})')
            inside = window_pixel(w, int((x0 + x1) / 2), int((y0 * 3 + y1) / 4))
            check(inside is not None and not near(inside, OUTLINE, 30), f'the inside is not filled (got {inside})')
            shot = os.path.join(a.out, f'prompt_box_{a.backend}.png')
            check(run(['import', '-window', wid, shot], env).returncode == 0, 'a screenshot of the box')
        open(go[3], 'w').close()
        out, err = finish(proc)
        check(proc.returncode == 0, f'the scripted viewer ends cleanly ({proc.returncode}: {err.strip()[-300:]})')
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()
        xvfb.kill()
        xvfb.wait()
        shutil.rmtree(tmp, ignore_errors=True)
    exit_with_checks()


if __name__ == '__main__':
    main()
