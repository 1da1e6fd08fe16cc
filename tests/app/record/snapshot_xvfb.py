#!/usr/bin/env python3
"""Snapshots and recordings of the real viewer under Xvfb with Mesa, on either backend: a
`qrv-ui --display` script loads the phantom's CT and arms the pictures of row A as the save-image
window does once a file is chosen, then records a ▶ run of the axial view as an animated GIF and
as numbered PNG frames.

- At 300 DPI the PNG is round(3.125 × the row's pixels) on each side and says 11811 pixels per
  metre in its pHYs chunk (`identify -verbose`).
- At 96 DPI (no scaling) its pixels are the row's pixels that ImageMagick's `import` reads from
  the X server.
- The GIF of a run at 10 slices/s holds one cycle, 40 frames of 10 hundredths (`identify`); the
  pane centre of frame i shows the grey of slice (s + i) mod 40, and the 40 PNG frames likewise.

usage: snapshot_xvfb.py [--backend opengl|vulkan] --ui QRV_UI --dev QRV_DEV --out FOLDER"""
import json
import os
import shutil
import subprocess
import sys
import time

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'playback'))  # gui_play_xvfb
from gui_xvfb import check, exit_with_checks, find_window, Session, tool  # noqa: E402
from gui_play_xvfb import centre_greys  # noqa: E402


def read_lines(proc, n, timeout):
    """The next n JSON lines of the scripted run (fewer when it ends or the time runs out)."""
    out, deadline = [], time.monotonic() + timeout
    while len(out) < n and time.monotonic() < deadline:
        line = proc.stdout.readline()
        if not line:
            break
        out.append(json.loads(line))
    return out


def run_offsets(centres, greys, tol):
    """Per start slice s: how many of the frames that show a uniform image centre match slice
    (s + i) mod 40's grey within tol, and how many there are."""
    out = []
    for s in range(len(greys)):
        comparable = matched = 0
        for i, got in enumerate(centres):
            want = greys[(s + i) % len(greys)]
            if want is None:
                continue
            comparable += 1
            matched += abs(got - want) <= tol
        out.append((matched, comparable))
    return out


def centre_grey(img):
    a = np.asarray(img.convert('RGB'), dtype=np.int32)
    h, w = a.shape[:2]
    return int(a[h // 2, w // 2].mean())


def check_run(name, frames, greys, tol):
    """The recorded frames of one cycle: 40 frames whose centres follow the slices."""
    check(len(frames) == 40, f'{name}: one cycle of 40 frames (got {len(frames)})')
    if not frames:
        return
    centres = [centre_grey(f) for f in frames]
    fits = [s for s, (m, c) in enumerate(run_offsets(centres, greys, tol)) if c >= 20 and m == c]
    # The phantom's centre passes from one tissue into another and back: one start slice alone
    # fits a run that steps one slice a frame through a whole cycle.
    check(len(fits) == 1, f'{name}: frame i shows slice (s + i) mod 40 for one s alone (fits: {fits})')
    check(len(set(centres)) >= 2, f'{name}: the frames differ ({sorted(set(centres))})')


def main():
    with Session('snapshot', ('import', 'identify')) as s:
        a, disp, tmp, env = s.args, s.disp, s.tmp, s.env
        phantom = os.path.join(tmp, 'phantom')
        tool([a.dev, 'gen-test-data', phantom, '--no-extras'], env)
        ct = os.path.join(tmp, 'ct dir')
        os.makedirs(ct)
        for f in os.listdir(phantom):
            if f.startswith('CT'):
                shutil.copy(os.path.join(phantom, f), ct)
        greys = centre_greys(ct)
        check(len(greys) == 40, f'the phantom has 40 CT slices (got {len(greys)})')
        out = os.path.join(tmp, 'out')
        os.makedirs(out)
        p300, p96 = os.path.join(out, 'row A 300.png'), os.path.join(out, 'row_A_96.png')
        gif, frames = os.path.join(out, 'run.gif'), os.path.join(out, 'frames')
        go = os.path.join(tmp, 'go')
        script = os.path.join(tmp, 'snapshot.txt')
        with open(script, 'w', encoding='utf-8') as f:
            f.write('\n'.join([
                f'start {ct}', 'settle', 'frame 10', 'row A',
                f'snapshot A 300 png {p300}', 'wait-snapshot',
                f'snapshot A 96 png {p96}', 'wait-snapshot',
                'frame 5', 'row A', f'wait-file {go}',
                'speed slices 10', f'record gif {gif}', 'play A axial', 'wait-record',
                f'record pngs {frames}', 'wait-record', 'quit']) + '\n')
        proc = s.watch(subprocess.Popen([a.ui, '--display', script], env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True))
        d, w = find_window(disp, 'Quorvia: Viewer', proc.pid, timeout=60)
        check(w is not None, 'the viewer window is up')

        first = read_lines(proc, 4, 180)
        check(len(first) == 4, f'the row and two snapshots reported (got {first})')
        if len(first) == 4:
            row, ppp = first[0]['row'], first[0]['ppp']
            check(row is not None and ppp == 1.0, f'row A is on screen at one pixel a point ({row}, {ppp})')
            x0, y0, x1, y1 = row
            wpx, hpx = round(x1 - x0), round(y1 - y0)
            for status, (path, dpi) in zip(first[1:3], ((p300, 300), (p96, 96))):
                s = status['snapshot_message'] or ''
                check(s.endswith(f'pixels written to {path}'), f'{dpi} DPI: "{s}"')
            if os.path.exists(p300):
                im = Image.open(p300)
                want = (round(3.125 * wpx), round(3.125 * hpx))
                check(im.size == want, f'300 DPI: {im.size} pixels, round(3.125 × {wpx} × {hpx}) = {want}')
                verbose = tool(['identify', '-verbose', p300], env)
                check('png:pHYs: x_res=11811, y_res=11811, units=1' in verbose, '300 DPI: pHYs of 11811 pixels a metre')
                shutil.copy(p300, os.path.join(a.out, f'snapshot_{a.backend}_300dpi.png'))
            # The screen is unchanged since the 96 DPI picture (nothing moves until the go file):
            # the X server's pixels of the row are the picture's.
            row_now = first[3]['row']
            check(row_now == row, f'the row stayed where it was ({row_now})')
            grab = os.path.join(tmp, 'grab.png')
            if w is not None and os.path.exists(p96):
                subprocess.run(['import', '-window', hex(w.id), grab], env=env, check=True, timeout=60)
                screen = np.asarray(Image.open(grab).convert('RGB'))[round(y0):round(y0) + hpx,
                                                                     round(x0):round(x0) + wpx]
                pic = np.asarray(Image.open(p96).convert('RGB'))
                check(pic.shape == screen.shape, f'96 DPI: the row\'s size ({pic.shape} against {screen.shape})')
                if pic.shape == screen.shape:
                    diff = np.abs(pic.astype(int) - screen.astype(int))
                    check(int(diff.max()) == 0, f'96 DPI: the pixels are the X server\'s ({int((diff > 0).sum())} differ)')
        open(go, 'w').write('go\n')

        ends = read_lines(proc, 2, 240)
        msgs = [e.get('record_message') for e in ends]
        check(len(msgs) == 2 and msgs[0] == f'40 frames written to {gif}'
              and msgs[1] == f'40 frames written to {frames}', f'both recordings written ({msgs})')
        proc.wait(timeout=60)
        err = proc.stderr.read()
        check(proc.returncode == 0, f'qrv-ui exits 0 (got {proc.returncode}, {err[-500:]!r})')
        if os.path.exists(gif):
            n = tool(['identify', '-format', '%T\n', gif], env).split()
            check(len(n) == 40 and set(n) == {'10'}, f'GIF: 40 frames of 10 hundredths (got {len(n)}: {sorted(set(n))})')
            g = Image.open(gif)
            gif_frames = []
            for i in range(g.n_frames):
                g.seek(i)
                gif_frames.append(g.convert('RGB'))
            check_run('GIF', gif_frames, greys, 3)
            shutil.copy(gif, os.path.join(a.out, f'recording_{a.backend}.gif'))
        names = sorted(os.listdir(frames)) if os.path.isdir(frames) else []
        check(names == [f'frame_{i:04}.png' for i in range(1, 41)], f'PNG frames: frame_0001.png … frame_0040.png ({len(names)})')
        check_run('PNG frames', [Image.open(os.path.join(frames, n)) for n in names], greys, 1)
    exit_with_checks()


if __name__ == '__main__':
    main()
