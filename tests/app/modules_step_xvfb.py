#!/usr/bin/env python3
"""The frame's recording and snapshot steps in the real viewer under Xvfb with Mesa: a
`qrv-ui --display` script loads the phantom's CT, arms a GIF recording, plays the axial slices from
the middle slice and waits for the recording to end when the run comes back to its first slice;
then it arms a 300-dpi PNG snapshot of the axial pane. The GIF must hold one frame per slice
(`identify`), the PNG the pane's size scaled by 300/96 divided by the pixels per point, with a pHYs
chunk of 300 dpi (11811 pixels per metre).

usage: modules_step_xvfb.py --ui QRV_UI --dev QRV_DEV --out FOLDER"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gui_xvfb import check, exit_with_checks, find_window, start_xvfb, tool  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--ui', required=True)
    ap.add_argument('--dev', required=True)
    ap.add_argument('--out', required=True)
    a = ap.parse_args()
    for prog in ('Xvfb', 'identify'):
        if shutil.which(prog) is None:
            sys.exit(f'{prog} is not installed')
    os.makedirs(a.out, exist_ok=True)
    xvfb, disp = start_xvfb()
    tmp = tempfile.mkdtemp(prefix='qrv-step-')
    proc = None
    try:
        env = dict(os.environ)
        env.update(DISPLAY=disp, XDG_CONFIG_HOME=os.path.join(tmp, 'cfg'), XDG_DATA_HOME=os.path.join(tmp, 'data'),
                   LIBGL_ALWAYS_SOFTWARE='1')
        env['ASAN_OPTIONS'] = (env.get('ASAN_OPTIONS', '') + ':detect_leaks=0').lstrip(':')
        phantom = os.path.join(tmp, 'phantom')
        tool([a.dev, 'gen-test-data', phantom, '--no-extras'], env)
        ct = os.path.join(tmp, 'ct')
        os.makedirs(ct)
        for f in os.listdir(phantom):
            if f.startswith('CT'):
                shutil.copy(os.path.join(phantom, f), ct)
        slices = len(os.listdir(ct))
        check(slices >= 10, f'the phantom has CT slices (got {slices})')
        gif = os.path.join(tmp, 'run.gif')
        png = os.path.join(tmp, 'axial.png')
        script = os.path.join(tmp, 'step.txt')
        with open(script, 'w') as f:
            f.write(f'start {ct}\nsettle\nframe 10\nrecord {gif}\nspeed slices 20\nplay A axial\nwait-recorded\n'
                    f'play A axial\nframe 5\nsnapshot A axial 300 {png}\nwait-snapshot\nframe 2\nquit\n')
        proc = subprocess.Popen([a.ui, '--display', script], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        _, w = find_window(disp, 'Quorvia: Viewer', proc.pid, timeout=60)
        check(w is not None, 'the viewer window is up')
        try:
            out, err = proc.communicate(timeout=300)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
        check(proc.returncode == 0, f'qrv-ui exits 0 (got {proc.returncode}, {err[-500:]!r})')
        lines = [json.loads(line) for line in out.splitlines() if line.startswith('{')]
        check(len(lines) == 3, f'three result lines (got {out!r})')
        if len(lines) == 3:
            rec, snap, done = lines
            check(rec.get('record_message') == f'{slices} frames written to {gif}',
                  f'the recording ends after one cycle of {slices} frames (got {rec})')
            check(os.path.exists(gif), 'the GIF is written')
            if os.path.exists(gif):
                shutil.copy(gif, os.path.join(a.out, 'modules_step_run.gif'))
                counts = tool(['identify', '-format', '%n ', gif], env).split()
                check(counts and int(counts[0]) == slices,
                      f'identify counts {slices} frames in the GIF (got {counts[:1]})')
            x, y, wd, ht = snap['snapshot_rect']
            ppp = snap['ppp']
            factor = min(max((300 / 96) / max(ppp, 0.1), 0.125), 8.0)
            want = [int(wd * factor + 0.5), int(ht * factor + 0.5)]
            check(done.get('snapshot_status') == f'{want[0]} × {want[1]} pixels written to {png}',
                  f'the snapshot reports its size and path (got {done}, want {want})')
            check(os.path.exists(png), 'the PNG is written')
            if os.path.exists(png):
                shutil.copy(png, os.path.join(a.out, 'modules_step_axial.png'))
                size = tool(['identify', '-format', '%w %h', png], env).split()
                check([int(v) for v in size] == want, f'identify reads the PNG as {want} (got {size})')
                info = json.loads(tool([sys.executable, os.path.join(HERE, 'image_check.py'), png], env))
                check(info.get('phys') == [11811, 11811, 1], f'pHYs says 300 dpi (got {info.get("phys")})')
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
