#!/usr/bin/python3
"""What a detached tool window adds to the viewer's frame, under Xvfb with Mesa llvmpipe (OpenGL):
the scripted viewer (qrv-ui --display, phantom loaded) draws 300 frames bare, then 300 with four
tool windows detached into X windows of their own (generator, anonymiser, export, archive); the
difference over four is one window's share. Its peer, in the same run: a bare GLFW window of the
largest tool window's size (940 x 640) that shows one texture of that size and swaps
(bench_glfw_swap). Target: each window <= the peer + 1 ms.

usage: detached_frames.py BUILD_DIR     (BUILD_DIR holds qrv-ui, qrv-dev and bench_glfw_swap)"""
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tests', 'app', 'support'))
from gui_xvfb import start_xvfb  # noqa: E402

FRAMES = 300


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else 'build/release')
    with tempfile.TemporaryDirectory() as tmp:
        phantom = os.path.join(tmp, 'phantom')
        subprocess.run([os.path.join(build, 'qrv-dev'), 'gen-test-data', phantom], check=True, capture_output=True)
        script = os.path.join(tmp, 'frames.txt')
        with open(script, 'w') as f:
            f.write('\n'.join([f'start {phantom}', 'settle', 'frame 30', 'clock', f'frame {FRAMES}', 'clock',
                               'open generator', 'open anonymize', 'open export', 'open archive', 'frame 60',
                               'clock', f'frame {FRAMES}', 'clock', 'quit']) + '\n')
        xvfb, disp = start_xvfb()
        env = dict(os.environ, DISPLAY=disp, LIBGL_ALWAYS_SOFTWARE='1', WGPU_BACKEND='opengl',
                   XDG_CONFIG_HOME=os.path.join(tmp, 'cfg'), XDG_DATA_HOME=os.path.join(tmp, 'data'))
        try:
            r = subprocess.run([os.path.join(build, 'qrv-ui'), '--display', script], env=env, capture_output=True,
                               text=True, timeout=900)
            peer = subprocess.run([os.path.join(build, 'bench_glfw_swap'), '940', '640', str(FRAMES)], env=env,
                                  capture_output=True, text=True, timeout=900)
        finally:
            xvfb.kill()
            xvfb.wait()
        if r.returncode != 0:
            sys.exit(f'qrv-ui failed: {r.stderr[-400:]}')
        if peer.returncode != 0 or not peer.stdout.strip():
            sys.exit(f'bench_glfw_swap failed: {peer.stderr[-400:]}')
        t = [json.loads(line)['clock_ms'] for line in r.stdout.splitlines() if 'clock_ms' in line]
        bare, four = (t[1] - t[0]) / FRAMES, (t[3] - t[2]) / FRAMES
        swap = float(peer.stdout.split()[1])
        each = (four - bare) / 4
        print(f'viewer frame, no tool window: {bare:.2f} ms; with four detached windows: {four:.2f} ms')
        print(f'one detached window: {each:.2f} ms; bare GLFW window swapping a 940x640 texture (peer): '
              f'{swap:.2f} ms (target <= peer + 1 ms: {"met" if each <= swap + 1.0 else "not met"})')


if __name__ == '__main__':
    main()
