#!/usr/bin/env python3
"""Slice playback keeps its rate on the screen, and the still viewer costs nothing: the real viewer
window under Xvfb with Mesa llvmpipe (`qrv-ui --display`, which waits between frames as the
interactive viewer does) on a CT of 512 x 512 x 300 written here with pydicom, every slice a
different picture.

1. The axial view plays at 30 slices/s for 8 s while the window waits as an interactive run does.
   A probe reads the middle of the axial pane from the X server as fast as the server answers and
   counts the distinct pictures: frames that reached the screen, not frames submitted. At least 25
   a second (--min-rate: the sanitizer builds, whose viewer code runs several times slower, hold a
   lower rate and the rest of the check as it is).
2. The run stops and the viewer sits still for 6 s: from the moment its frame loop waits for events
   (its main thread asleep in poll), its CPU time (/proc/PID/stat, every thread) stays under 1 % of
   a core, and the probe sees no change.

usage: play_rate_xvfb.py --ui QRV_UI --out FOLDER [--min-rate FRAMES_PER_S]"""
import json
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from gui_xvfb import check, exit_with_checks, find_window, idle, next_json, script_run, Session  # noqa: E402
from screen_probe import Probe, cpu_seconds  # noqa: E402
from shown_fixture import series  # noqa: E402

RATE = 30.0
PLAY_S = 8.0
STILL_S = 6.0
SIZE = 512
SLICES = 300


def ct_pixels(k):
    """Slice k: diagonal bands of soft-tissue HU that move by seven voxels a slice, so that any
    patch of the image differs from one slice to the next under a soft-tissue window."""
    y, x = np.mgrid[0:SIZE, 0:SIZE]
    return ((x + y + 7 * k) % 320 + 1024 - 120).astype(np.int16)


def main():
    def arguments(ap):
        ap.add_argument('--min-rate', type=float, default=25.0)

    with Session('play-rate', arguments=arguments, backend=False, dev=False) as s:
        a, disp, tmp, env = s.args, s.disp, s.tmp, s.env
        ct = os.path.join(tmp, 'ct')
        series(ct, 'CT', 'RATE^PHANTOM', 'RATE', SIZE, SLICES, 1, -1024, ct_pixels)
        lines = [f'start {ct}', 'settle', 'frame 10', 'layout', f'speed slices {RATE:g}', 'play A axial',
                 f'idle {PLAY_S:g}', 'play A axial', f'idle {STILL_S:g}', 'quit']
        proc = script_run(a.ui, lines, env, tmp)
        d, w = find_window(disp, 'Quorvia: Viewer', proc.pid, timeout=120)
        check(w is not None, 'the viewer window is up')
        # The layout line comes from the frame that starts the run (the script's lines up to the
        # first wait run in one frame): it opens the playing span, and the end of each wait's line
        # closes it.
        layout = next_json(proc) if w is not None else None
        t_play = time.monotonic()
        cpu_play = cpu_seconds(proc.pid) if w is not None else 0.0
        panes = (layout or {}).get('panes') or []
        check(len(panes) == 3, f'workspace A shows three panes (layout {layout})')
        if w is None or len(panes) != 3:
            exit_with_checks()
        d.close()
        # The row's first pane is the axial view: a square in its middle.
        x0, y0, x1, y1 = panes[0]
        cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
        probe = Probe(disp, w.id, (cx - 80, cy - 80, cx + 80, cy + 80))
        try:
            played = next_json(proc)
            t_stop = time.monotonic()
            cpu_stopped = cpu_seconds(proc.pid)
            # The stop's own frames are not the idle cost: the share is taken from the moment the
            # frame loop waits for events.
            while time.monotonic() < t_stop + STILL_S and not idle(proc.pid, 0.1):
                pass
            t_idle = time.monotonic()
            cpu_idle = cpu_seconds(proc.pid)
            still = next_json(proc)
            t_end = time.monotonic()
            cpu_end = cpu_seconds(proc.pid)
        finally:
            probe.stop()
        proc.wait(timeout=60)
        err = proc.stderr.read()
        check(proc.returncode == 0, f'qrv-ui exits 0 (got {proc.returncode}, {err[-500:]!r})')
        check(played is not None and still is not None,
              f'the script ran its spans (got {played}, {still})')
        check(probe.reads > 0, f'the probe read the pane ({probe.errors} failed reads)')
        span = t_stop - t_play
        distinct = probe.between(t_play, t_stop) / span if span > 0 else 0.0
        check(distinct >= a.min_rate,
              f'at {RATE:g} slices/s the screen shows >= {a.min_rate:g} distinct frames a second (got {distinct:.1f} over '
              f'{span:.1f} s; {(played or {}).get("idle_frames")} frames drawn; the viewer used '
              f'{100 * (cpu_stopped - cpu_play) / max(span, 1e-9):.0f} % of a core)')
        still_span = t_end - t_idle
        share = (cpu_end - cpu_idle) / still_span if still_span > 0 else float('inf')
        check(still_span >= 0.5 * STILL_S, f'the viewer went still after the stop ({still_span:.1f} s of stillness)')
        check(share < 0.01, f'the still viewer uses < 1 % of a core (got {100 * share:.2f} % over {still_span:.1f} s)')
        changes = probe.between(t_idle, t_end)
        check(changes == 0, f'the still viewer shows the same picture throughout (got {changes} changes)')
        with open(os.path.join(a.out, 'play_rate.json'), 'w') as f:
            json.dump({'distinct_per_s': distinct, 'play_s': span, 'idle_share': share, 'still_s': still_span,
                       'probe_reads_per_s': probe.reads / max(t_end - t_play, 1e-9),
                       'frames_drawn_playing': (played or {}).get('idle_frames'),
                       'frames_drawn_still': (still or {}).get('idle_frames')}, f)
    exit_with_checks()


if __name__ == '__main__':
    main()
