#!/usr/bin/python3
"""Idle cost of the viewer with four tool windows detached into X windows of their own (generator,
anonymiser, export, archive), under Xvfb with Mesa, for each window backend, against the same
viewer idle with no tool window open, in the same run. The phantom is loaded, no job runs; over 10 s
the process's CPU time (/proc/PID/stat) is taken as a share of one core, and the frames drawn are
counted (the script's `idle`: the window waits as an interactive run does). Target: no repaint,
< 1 % of a core.

usage: detached_idle.py BUILD_DIR     (BUILD_DIR holds qrv-ui and qrv-dev)"""
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tests', 'app', 'support'))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tests', 'app', 'platform'))
from gui_xvfb import start_xvfb  # noqa: E402
from gui_windows_xvfb import find_prefix  # noqa: E402

TITLES = ('Quorvia: Generate synthetic RT test study', 'Quorvia: Anonymize DICOM folder', 'Quorvia: Export DICOM',
          'Quorvia: PACS - patient archive')


def cpu_seconds(pid):
    with open(f'/proc/{pid}/stat') as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')


def idle_share(pid, seconds=10.0):
    c0, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    return (cpu_seconds(pid) - c0) / (time.monotonic() - t0)


def run(build, backend, windows, tmp):
    phantom = os.path.join(tmp, 'phantom')
    if not os.path.isdir(phantom):
        subprocess.run([os.path.join(build, 'qrv-dev'), 'gen-test-data', phantom], check=True, capture_output=True)
    ready = os.path.join(tmp, f'ready-{backend}-{windows}')
    lines = [f'start {phantom}', 'settle', 'frame 5']
    if windows:
        lines += ['open generator', 'open anonymize', 'open export', 'open archive', 'frame 30']
    lines += [f'wait-file {ready}', 'idle 3', 'idle 10', 'quit']
    script = os.path.join(tmp, f'idle-{backend}-{windows}.txt')
    with open(script, 'w') as f:
        f.write('\n'.join(lines) + '\n')
    xvfb, disp = start_xvfb()
    env = dict(os.environ, DISPLAY=disp, LIBGL_ALWAYS_SOFTWARE='1', WGPU_BACKEND=backend,
               XDG_CONFIG_HOME=os.path.join(tmp, 'cfg'), XDG_DATA_HOME=os.path.join(tmp, 'data'))
    proc = subprocess.Popen([os.path.join(build, 'qrv-ui'), '--display', script], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        for title in (TITLES if windows else ('Quorvia: Viewer',)):
            d, w = find_prefix(disp, title, timeout=180)
            if w is None:
                sys.exit(f'{backend}: no window "{title}"')
            d.close()
        open(ready, 'w').write('go\n')
        # The first idle lets the windows' first frames and the load's last repaints pass.
        json.loads(proc.stdout.readline())
        time.sleep(0.5)  # the frame drawn as the second wait starts
        share = idle_share(proc.pid, 9.0)
        frames = json.loads(proc.stdout.readline())['idle_frames']
        proc.wait(timeout=60)
        if proc.returncode != 0:
            sys.exit(f'{backend}: qrv-ui failed: {proc.stderr.read()[-400:]}')
        return share, frames
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        xvfb.kill()
        xvfb.wait()


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else 'build/release')
    with tempfile.TemporaryDirectory() as tmp:
        for backend in ('opengl', 'vulkan'):
            bare, bare_frames = run(build, backend, False, tmp)
            four, four_frames = run(build, backend, True, tmp)
            print(f'{backend}: idle 10 s, no tool window (peer): {100 * bare:.2f} % of a core, {bare_frames} frame(s); '
                  f'four detached windows: {100 * four:.2f} %, {four_frames} frame(s) (target < 1 %, no repaint)')


if __name__ == '__main__':
    main()
