#!/usr/bin/env python3
"""The slice propagation box in the real viewer under Xvfb with Mesa: a `qrv-ui --display` script
loads the phantom's CT and switches the auto tools module on; the section and the tool's header are
clicked with xdotool, then a left drag in the axial pane draws the box. The box the viewer holds must
span the drag, and the window's pixels on its outline, read from the X server, must be the outline
colour (255, 205, 60) at the rectangle the box projects to. Then "Preview this slice" is clicked
with the committed stand-in network served on loopback as the checkpoint: the tool's note counts
the mask's pixels, and the axial pane shows the new segment's colour where it showed none before
(the stand-in's weights are not trained: where on the slice its mask falls is not judged). Screenshots are left in the out folder.

usage: prompt_tools_xvfb.py [--backend opengl|vulkan] --ui QRV_UI --dev QRV_DEV --out FOLDER"""
import http.server
import os
import shutil
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from gui_xvfb import (centre, check, click, click_held, drag, exit_with_checks, finish, move, next_json,  # noqa: E402
                      open_gate, run, script_run, Session, tool, viewer_window, window_pixel)

OUTLINE = (255, 205, 60)
STANDIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'data', 'medsam2', 'standin.pt')


def serve_checkpoint():
    """A loopback model host answering the first checkpoint's path with the stand-in."""
    with open(STANDIN, 'rb') as f:
        body = f.read()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            if self.path.endswith('/MedSAM2_latest.pt'):
                self.send_response(200)
                self.send_header('Content-Length', str(len(body)))
                self.end_headers()
                self.wfile.write(body)
            else:
                self.send_response(404)
                self.send_header('Content-Length', '0')
                self.end_headers()

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def reddish(p):
    return p is not None and p[0] > p[1] + 25 and p[0] > p[2] + 25


def near(p, want, tol=3):
    return p is not None and all(abs(a - b) <= tol for a, b in zip(p, want))


def main():
    with Session('prompt', ('xdotool', 'import')) as s:
        a, disp, tmp, env = s.args, s.disp, s.tmp, s.env
        server = serve_checkpoint()
        s.on_exit(server.shutdown)
        full = os.path.join(tmp, 'full')
        tool([a.dev, 'gen-test-data', full, '--no-extras'], env)
        ct = os.path.join(tmp, 'ct')
        os.makedirs(ct)
        for f in os.listdir(full):
            if f.startswith('CT'):
                shutil.copy(os.path.join(full, f), ct)
        go = [os.path.join(tmp, f'go{i}') for i in range(5)]
        hub = f'http://127.0.0.1:{server.server_address[1]}'
        lines = [f'start {ct}', 'settle', 'prompt module', f'prompt standin {hub}', 'frame 20', 'rects',
                 f'wait-file {go[0]}', 'frame 20', 'rects', f'wait-file {go[1]}',
                 'frame 20', 'prompt box', f'wait-file {go[2]}',
                 'frame 20', 'prompt box', 'rects', f'wait-file {go[3]}',
                 # The first preview fetches the stand-in, loads the engine and prepares the stack.
                 'frame 5', 'prompt-wait', 'frame 10', 'prompt box', f'wait-file {go[4]}', 'quit']
        proc = script_run(a.ui, lines, env, tmp)
        d, w = viewer_window(disp, 'Quorvia', proc, go)
        wid = hex(w.id)

        rects = next_json(proc) or {}
        tool_header = 'auto_tools/⏩ Slice propagation'
        if tool_header not in rects and 'auto_tools/header' in rects:
            click(wid, centre(rects['auto_tools/header']), env)
        open_gate(proc, go[0])
        rects = next_json(proc) or {}
        check(tool_header in rects, 'the slice propagation header is drawn')
        if tool_header in rects:
            click(wid, centre(rects[tool_header]), env)
        open_gate(proc, go[1])

        state = next_json(proc) or {}
        check(state.get('shown') is True, f'the tool form is drawn ({state})')
        pane = state.get('pane')
        check(pane is not None, 'the axial pane of A is drawn')
        if pane:
            cx, cy = int((pane[0] + pane[2]) / 2), int((pane[1] + pane[3]) / 2)
            p0, p1 = (cx - 60, cy - 40), (cx + 50, cy + 45)
            drag(wid, [p0, (cx, cy), p1], env)
            move(wid, (5, 5), env)
        open_gate(proc, go[2])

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
        # Points over the axial pane, off its bars, before the preview.
        grid = []
        if pane:
            px0, py0, px1, py1 = pane
            grid = [(int(px0 + (px1 - px0) * i / 24), int(py0 + 50 + (py1 - py0 - 80) * j / 24))
                    for i in range(1, 24) for j in range(1, 24)]
        before = [window_pixel(w, x, y) for x, y in grid]
        check(len(grid) > 0 and not any(reddish(p) for p in before), 'no segment colour in the pane before the preview')
        rects = next_json(proc) or {}
        check('auto_tools/medsam2/preview' in rects, 'the preview button is drawn')
        if 'auto_tools/medsam2/preview' in rects:
            click_held(wid, centre(rects['auto_tools/medsam2/preview']), env)
            move(wid, (5, 5), env)
        open_gate(proc, go[3])
        # Printed once the preview has ended and ten frames have shown it.
        state = next_json(proc) or {}
        note = state.get('note') or ''
        check(state.get('status') is None, f'the preview ran without an error ({state.get("status")})')
        check(note.startswith('This slice: ') and not note.startswith('This slice: 0 '),
              f'the note counts the mask on this slice ({note!r})')
        after = [window_pixel(w, x, y) for x, y in grid]
        turned = sum(1 for b, c in zip(before, after) if not reddish(b) and reddish(c))
        check(turned > 0, f'the mask shows in the segment colour on the slice ({turned} of {len(grid)} probes)')
        shot = os.path.join(a.out, f'prompt_preview_{a.backend}.png')
        check(run(['import', '-window', wid, shot], env).returncode == 0, 'a screenshot of the preview')
        for g in go[4:]:
            open(g, 'w').close()
        out, err = finish(proc)
        check(proc.returncode == 0, f'the scripted viewer ends cleanly ({proc.returncode}: {err.strip()[-300:]})')
    exit_with_checks()


if __name__ == '__main__':
    main()
