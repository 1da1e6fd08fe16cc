#!/usr/bin/env python3
"""The structure auto tools in the real viewer window, under Xvfb with Mesa: a `qrv-ui --display`
script shows the Structure auto tools section in the module panel, runs the classical body
contour on the phantom (filed as a structure and a segment), then an organ run with the fixture
network served on loopback as total_3mm, whose results window opens. Screenshots of the section
and of the results window are written for a person to look at; each must hold more than a handful
of colours. A probe reads a row of the axial pane before and after the body run: the first pixel
that changed, coming in from either side, lies on the phantom's boundary (a circle of 70 mm).

usage: autotools_xvfb.py [--backend opengl|vulkan] --ui QRV_UI --dev QRV_DEV --archive ZIP --out FOLDER"""
import http.server
import math
import os
import sys
import threading

from Xlib import X

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'windows'))  # analysis_xvfb
from gui_xvfb import (check, exit_with_checks, find_prefix, finish, next_json, script_run, Session,  # noqa: E402
                      shoot_until, tool)
from analysis_xvfb import colours  # noqa: E402

ARCHIVE_PATH = '/v2.0.0-weights/Dataset297_TotalSegmentator_total_3mm_1559subj.zip'


def serve(archive):
    """A loopback HTTP server answering the organ model's archive path with the fixture archive."""
    body = open(archive, 'rb').read()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):  # noqa: N802
            if self.path != ARCHIVE_PATH:
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header('Content-Length', str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def row(w, x0, y, n):
    """The (r, g, b) pixels of n columns from x0 on row y of the window, read from the X server."""
    try:
        data = w.get_image(x0, y, n, 1, X.ZPixmap, 0xffffffff).data
        return [(data[4 * i + 2], data[4 * i + 1], data[4 * i]) for i in range(n)]
    except Exception:
        return None


def first_change(a, b, reverse=False):
    """The index of the first pixel that differs by more than 24 levels in a channel, or None."""
    idx = range(len(a) - 1, -1, -1) if reverse else range(len(a))
    for i in idx:
        if max(abs(p - q) for p, q in zip(a[i], b[i])) > 24:
            return i
    return None


def wait_shot(w, png, env, timeout=120):
    """Captures the window until the picture holds more than a blank fill, or the time is up."""
    return shoot_until(w.id, png, env, lambda p: colours(p, env) > 8, 'more than a blank fill', timeout)


def main():
    with Session('autotools', ('import', 'identify'),
                 arguments=lambda ap: ap.add_argument('--archive', required=True)) as s:
        a, disp, tmp, env = s.args, s.disp, s.tmp, s.env
        server = serve(a.archive)
        s.on_exit(server.shutdown)
        env.update(QRV_MODEL_BASE_URL=f'http://127.0.0.1:{server.server_address[1]}')
        phantom = os.path.join(tmp, 'phantom')
        tool([a.dev, 'gen-test-data', phantom], env)
        go = [os.path.join(tmp, f'go{i}') for i in range(3)]
        proc = script_run(a.ui, [f'start {phantom}', 'settle', 'autotools panel',
                                 f'autotools models-dir {os.path.join(tmp, "models")}', 'frame 20', 'panes',
                                 f'wait-file {go[0]}', 'autotools body A', 'autotools-wait', 'frame 20',
                                 'autotools print', f'wait-file {go[1]}', 'autotools organ A', 'autotools-wait',
                                 'frame 20', 'autotools print', f'wait-file {go[2]}', 'quit'], env, tmp)
        d, w = find_prefix(disp, 'Quorvia', timeout=300.0)
        check(w is not None, 'the viewer window is up')
        panes = (next_json(proc) or {}).get('panes', [])
        axial = [p for p in panes if p[0] == 'A' and p[1] == 0]
        check(bool(axial), f'workspace A draws an axial pane ({panes})')
        before = None
        probe_at = None
        if w is not None:
            png = os.path.join(a.out, f'autotools_section_{a.backend}.png')
            check(wait_shot(w, png, env), 'a screenshot of the section')
            n = colours(png, env) if os.path.exists(png) else 0
            check(n > 8, f'the section picture is drawn ({n} colours)')
            if axial:
                x0, y0, x1, y1 = (int(round(v)) for v in axial[0][2:])
                # The pane centre is the image centre; 20 mm below it the body's edge lies
                # sqrt(70² - 20²) mm to either side.
                scale = 0.97 * min((x1 - x0) / 192.0, (y1 - y0) / 192.0)
                probe_at = (x0 + 2, int((y0 + y1) / 2 + 20 * scale), x1 - x0 - 4, (x0 + x1) / 2,
                            math.sqrt(70 ** 2 - 20 ** 2) * scale)
                before = row(w, probe_at[0], probe_at[1], probe_at[2])
        open(go[0], 'w').close()
        body = next_json(proc) or {}
        outcome = body.get('body_outcome') or ''
        check(outcome.startswith('✔ BODY'), f'the body contour is filed ({body})')
        if w is not None and before is not None and probe_at is not None:
            x, y, n, cx, edge = probe_at
            after = None
            # The script printed the outcome twenty frames after the run: the outline is on screen.
            after = row(w, x, y, n)
            left = first_change(before, after) if after else None
            right = first_change(before, after, reverse=True) if after else None
            want_l, want_r = cx - edge - x, cx + edge - x
            check(left is not None and abs(left - want_l) <= 4 and right is not None and abs(right - want_r) <= 4,
                  f'the filed BODY outline lies on the phantom\'s boundary (changes at {left} and {right}, '
                  f'the edge at {want_l:.1f} and {want_r:.1f})')
            png = os.path.join(a.out, f'autotools_body_{a.backend}.png')
            check(wait_shot(w, png, env), 'a screenshot of the filed body outline')
        open(go[1], 'w').close()
        organ = next_json(proc) or {}
        pending = organ.get('pending') or {}
        check(bool(pending.get('rows')), f'the organ run leaves a result with rows ({organ})')
        rd, rw = find_prefix(disp, 'Quorvia: Auto-segmentation results - workspace A', timeout=300.0)
        check(rw is not None, 'the results window is an X window of its own')
        if rw is not None:
            png = os.path.join(a.out, f'autotools_results_{a.backend}.png')
            check(wait_shot(rw, png, env), 'a screenshot of the results window')
            n = colours(png, env) if os.path.exists(png) else 0
            check(n > 8, f'the results window picture is drawn ({n} colours)')
            rd.close()
        if d is not None:
            d.close()
        open(go[2], 'w').close()
        out, err = finish(proc, timeout=300)
        check(proc.returncode == 0, f'the script ran to its end ({proc.returncode}: {err.strip()[-300:]})')
    exit_with_checks()


if __name__ == '__main__':
    main()
