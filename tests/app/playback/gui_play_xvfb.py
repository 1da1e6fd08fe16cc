#!/usr/bin/env python3
"""▶ of the axial view in the real viewer under Xvfb with Mesa: a `qrv-ui --display` script loads
the phantom's CT, presses the axial pane's own ▶3D (a real click) at 2 slices/s and reports every step; at each one
the axial pane's centre pixel, read from the X server, shows the grey of that slice's HU at the
image centre under the 40/400 window (pydicom reads the expected values from the files).

usage: gui_play_xvfb.py --ui QRV_UI --dev QRV_DEV --out FOLDER"""
import json
import os
import shutil
import sys
import time

import pydicom

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from gui_xvfb import check, click, display_run, exit_with_checks, find_window, move, Session, tool, window_pixel  # noqa: E402,E501

STEPS = 14


def centre_greys(folder):
    """Per axial slice (in position order): the grey the pane centre shows, or None where the four
    voxels around the image centre differ (the texture's filtering blends them there)."""
    slices = []
    for name in os.listdir(folder):
        ds = pydicom.dcmread(os.path.join(folder, name))
        if ds.Modality != 'CT':
            continue
        slices.append(ds)
    slices.sort(key=lambda d: float(d.ImagePositionPatient[2]))
    out = []
    for ds in slices:
        px = ds.pixel_array.astype(float) * float(ds.RescaleSlope) + float(ds.RescaleIntercept)
        r, c = px.shape[0] // 2, px.shape[1] // 2
        four = {px[r - 1, c - 1], px[r - 1, c], px[r, c - 1], px[r, c]}
        if len(four) != 1:
            out.append(None)
            continue
        hu = four.pop()
        out.append(int(min(max((hu - (40 - 200)) * 255.0 / 400.0, 0.0), 255.0)))
    return out


def shows(got, want):
    """Whether a pixel read shows the grey want (within a level)."""
    return got is not None and all(abs(v - want) <= 1 for v in got)


def main():
    with Session('play', ('xdotool',), backend=False) as s:
        a, disp, tmp, env = s.args, s.disp, s.tmp, s.env
        phantom = os.path.join(tmp, 'phantom')
        tool([a.dev, 'gen-test-data', phantom, '--no-extras'], env)
        ct = os.path.join(tmp, 'ct')
        os.makedirs(ct)
        for f in os.listdir(phantom):
            if f.startswith('CT'):
                shutil.copy(os.path.join(phantom, f), ct)
        greys = centre_greys(ct)
        check(len(greys) == 40, f'the phantom has 40 CT slices (got {len(greys)})')
        script = os.path.join(tmp, 'play.txt')
        with open(script, 'w') as f:
            f.write(f'start {ct}\nsettle\nframe 10\nspeed slices 2\npane-buttons on\nframe 5\nrects\nwatch {STEPS}\nframe 40\nquit\n')
        proc = s.watch(display_run(a.ui, script, env, tmp))
        d, w = find_window(disp, 'Quorvia: Viewer', proc.pid, timeout=60)
        check(w is not None, 'the viewer window is up')
        # The axial pane's own ▶3D, pressed with the pointer at the place the viewer drew it.
        rects = json.loads(proc.stdout.readline() or '{}') if w is not None else {}
        button = rects.get('pane/A/axial/play3d')
        check(button is not None, f'the axial pane shows its ▶3D button (rects {sorted(rects)[:20]})')
        if button is not None:
            bx, by = int((button[0] + button[2]) / 2), int((button[1] + button[3]) / 2)
            click(w.id, (bx, by), env)
            move(w.id, (5, 5), env)
        lines, probes = [], []
        deadline = time.monotonic() + 120
        while w is not None and len(lines) < STEPS and time.monotonic() < deadline:
            line = proc.stdout.readline()
            if not line:
                break
            step = json.loads(line)
            lines.append(step)
            # The line comes once the step's frame has been drawn and shown; the server may take a
            # moment to hold its pixels, and the next step is 0.5 s away.
            x0, y0, x1, y1 = step['pane']
            at = (int((x0 + x1) / 2), int((y0 + y1) / 2))
            want = greys[step['slice']] if 0 <= step['slice'] < len(greys) else None
            got = window_pixel(w, *at)
            until = time.monotonic() + 0.25
            while want is not None and not shows(got, want) and time.monotonic() < until:
                got = window_pixel(w, *at)
            probes.append((step['slice'], got))
        proc.wait(timeout=60)
        err = proc.stderr.read()
        check(proc.returncode == 0, f'qrv-ui exits 0 (got {proc.returncode}, {err[-500:]!r})')
        check(len(lines) == STEPS, f'{STEPS} steps reported (got {len(lines)})')
        order = [s for s, _ in probes]
        check(all(b == (a_ + 1) % 40 for a_, b in zip(order, order[1:])),
              f'the axial run takes one slice a step (got {order})')
        checked, seen = 0, set()
        for s, got in probes:
            want = greys[s] if 0 <= s < len(greys) else None
            if want is None:
                continue
            checked += 1
            seen.add(want)
            check(shows(got, want),
                  f'slice {s}: the pane centre shows grey {want} (got {got})')
        check(checked >= STEPS // 2, f'most steps probed at a uniform centre (got {checked})')
        check(len(seen) >= 2, f'the probe follows the slices through different HU (greys {sorted(seen)})')
        with open(os.path.join(a.out, 'play_probes.json'), 'w') as f:
            json.dump(probes, f)
    exit_with_checks()


if __name__ == '__main__':
    main()
