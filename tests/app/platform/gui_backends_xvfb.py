#!/usr/bin/env python3
"""The viewer's two graphics backends under Xvfb with Mesa (lavapipe for Vulkan, llvmpipe for
OpenGL): the phantom drawn by each gives the same picture within a small tolerance; Automatic
takes Vulkan and, without a Vulkan driver, OpenGL without a word; the Vulkan renderer passes the
validation layer through a resize of the window (its swapchain made anew); the screenshot that the
shell reads back before a frame is shown matches the window's pixels on the X server, on both
backends.

usage: gui_backends_xvfb.py --viewer QUORVIA --ui QRV_UI --dev QRV_DEV --out FOLDER
Screenshots are left in FOLDER for a person to open."""
import os
import subprocess
import sys

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from gui_xvfb import (check, close_and_wait, failures, find_window, idle_shot, run, Session, strip_drawn,  # noqa: E402
                      wait_for)

DRIVERS = {'vulkan': 'libvulkan_lvp.so', 'opengl': 'swrast_dri.so'}


def drivers(pid):
    """The Mesa drivers the process has loaded (by their library names)."""
    try:
        with open(f'/proc/{pid}/maps') as f:
            maps = f.read()
    except OSError:
        return set()
    return {name for name, lib in DRIVERS.items() if lib in maps}


def load_rgb(path):
    return np.asarray(Image.open(path).convert('RGB')).astype(np.int16)


def same_picture(a, b, what):
    """Two pictures of one frame: same size, at most 0.2 % of the pixels off by more than 16 levels
    in a channel (edges on exact pixel centres are filled by either rasteriser's rule), a mean
    difference under half a level, and not a blank picture."""
    if a.shape != b.shape:
        check(False, f'{what}: same size ({a.shape} vs {b.shape})')
        return
    d = np.abs(a - b).max(axis=2)
    off = float((d > 16).mean())
    colours = len(np.unique(a.reshape(-1, 3), axis=0))
    check(off < 0.002 and float(d.mean()) < 0.5 and colours > 50,
          f'{what}: the same picture ({off * 100:.3f} % of pixels off by > 16, mean {d.mean():.3f}, '
          f'{colours} colours)')


def main():
    with Session('backends', ('import', 'xdotool'), backend=False, program='--viewer',
                 drop=('WGPU_BACKEND', 'VK_ICD_FILENAMES', 'MESA_GL_VERSION_OVERRIDE', 'VK_INSTANCE_LAYERS'),
                 arguments=lambda ap: ap.add_argument('--ui', required=True)) as s:
        a, disp, tmp, base = s.args, s.disp, s.tmp, s.env
        phantom = os.path.join(tmp, 'phantom')
        # (minutes under the sanitizers on a busy machine)
        r = run([a.dev, 'gen-test-data', phantom], base, timeout=600)
        if r.returncode != 0 or not r.stdout.strip():
            sys.exit(f'qrv-dev gen-test-data failed or printed nothing: {r.stderr}')

        def viewer(env, shot, act=None, ready=lambda png: True):
            """Runs the viewer on the phantom until the study shows; screenshot through the X server."""
            proc = subprocess.Popen([a.viewer, phantom], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    text=True)
            d, w = find_window(disp, 'Quorvia: Viewer', proc.pid)
            info = {'shown': False, 'drivers': set(), 'act': None}
            if w is None:
                proc.kill()
                out, err = proc.communicate()
                return info, out, err, proc.returncode
            info['shown'] = wait_for(lambda: strip_drawn(w), 300)
            if act is not None:
                info['act'] = act(w, env)
            info['drivers'] = drivers(proc.pid)
            # The panels slide in over a few frames: captured once the frame loop waits for events.
            info['shot'] = idle_shot(w, proc.pid, shot, env, ready, what='its settled picture')
            out, err, _ = close_and_wait(d, w, proc)
            d.close()
            return info, out, err, proc.returncode

        # 1. Each backend on its own: clean run, its driver, the same picture.
        pictures = {}
        for be in ('opengl', 'vulkan'):
            png = os.path.join(a.out, f'backend_{be}.png')
            info, out, err, rc = viewer(dict(base, WGPU_BACKEND=be), png)
            check(info['shown'] and rc == 0 and err == '',
                  f'{be}: the phantom shows, exit 0, nothing on stderr (got {rc}, {err!r})')
            check(info['drivers'] == {be}, f'{be}: drawn by its own driver (loaded: {sorted(info["drivers"])})')
            if info.get('shot'):
                pictures[be] = load_rgb(png)
        check(len(pictures) == 2, 'screenshots of both backends')
        if len(pictures) == 2:
            same_picture(pictures['opengl'], pictures['vulkan'], 'OpenGL and Vulkan windows')

        # 2. Automatic: Vulkan where it works, else OpenGL within the same attempt, silently.
        info, out, err, rc = viewer(base, os.path.join(tmp, 'auto.png'))
        check(info['shown'] and rc == 0 and err == '' and info['drivers'] == {'vulkan'},
              f'Automatic takes Vulkan (loaded {sorted(info["drivers"])}, {rc}, {err!r})')
        info, out, err, rc = viewer(dict(base, VK_ICD_FILENAMES='/nonexistent'), os.path.join(tmp, 'auto_gl.png'))
        check(info['shown'] and rc == 0 and err == '' and info['drivers'] == {'opengl'},
              f'Automatic without a Vulkan driver takes OpenGL silently (loaded {sorted(info["drivers"])}, {rc}, '
              f'{err!r})')

        # 3. The validation layer over a run with a resize: no message, the new size drawn whole.
        layer = '/usr/share/vulkan/explicit_layer.d/VkLayer_khronos_validation.json'
        check(os.path.exists(layer), 'the Vulkan validation layer is installed (vulkan-validationlayers)')

        def resize(w, env):
            r = run(['xdotool', 'windowsize', '--sync', hex(w.id), '1200', '700'], env)
            return r.returncode == 0

        png = os.path.join(a.out, 'backend_vulkan_resized.png')
        info, out, err, rc = viewer(dict(base, WGPU_BACKEND='vulkan', VK_INSTANCE_LAYERS='VK_LAYER_KHRONOS_validation'),
                                    png, act=resize, ready=lambda p: load_rgb(p).shape[:2] == (700, 1200))
        messages = [l for l in (out + err).splitlines() if 'VUID' in l or 'Validation' in l]
        check(info['shown'] and info['act'] and rc == 0, f'validated Vulkan run with a resize ends with 0 (got {rc})')
        check(messages == [], f'no validation messages (got {messages[:3]!r})')
        if info.get('shot'):
            img = load_rgb(png)
            check(img.shape[:2] == (700, 1200), f'the window is 1200 x 700 after the resize (got {img.shape[:2]})')
            # The status bar's fill reaches the new bottom right corner (not a stretched old frame).
            corner = tuple(int(v) for v in img[695, 1195])
            bottom = tuple(int(v) for v in img[695, 600])
            check(corner == bottom and corner not in ((0, 0, 0),),
                  f'the resized frame is drawn to its corner (corner {corner}, bottom {bottom})')

        # 4. The shell's read-back against the X server's pixels, on both backends.
        readbacks = {}
        for be in ('opengl', 'vulkan'):
            ppm = os.path.join(tmp, f'readback_{be}.ppm')
            go = os.path.join(tmp, f'go_{be}')
            script = os.path.join(tmp, f'shot_{be}.txt')
            with open(script, 'w') as f:
                f.write(f'start {phantom}\nsettle\nframe 10\nshot {ppm}\nwait-file {go}\nquit\n')
            # A configuration of its own: the resize above left its window geometry behind.
            env = dict(base, WGPU_BACKEND=be, XDG_CONFIG_HOME=os.path.join(tmp, f'cfg_{be}'))
            proc = subprocess.Popen([a.ui, '--display', script], env=env, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True)
            written = wait_for(lambda: os.path.exists(ppm), 300)
            d, w = find_window(disp, 'Quorvia: Viewer', proc.pid, timeout=10)
            xshot = os.path.join(a.out, f'readback_{be}_x.png')
            ok = w is not None and run(['import', '-window', hex(w.id), xshot], env).returncode == 0
            if d is not None:
                d.close()
            open(go, 'w').close()
            try:
                out, err = proc.communicate(timeout=60)
            except subprocess.TimeoutExpired:
                proc.kill()
                out, err = proc.communicate()
            check(written and ok and proc.returncode == 0,
                  f'{be}: the read-back screenshot is written ({written}, {ok}, {proc.returncode}, {err[-300:]!r})')
            if written and ok:
                back = load_rgb(ppm)
                Image.fromarray(back.astype(np.uint8)).save(os.path.join(a.out, f'readback_{be}.png'))
                check(back.shape[:2] == (940, 1680), f'{be}: read back at 1680 x 940 (got {back.shape[:2]})')
                same_picture(back, load_rgb(xshot), f'{be}: read-back and the window on the X server')
                readbacks[be] = back
        if len(readbacks) == 2:
            same_picture(readbacks['opengl'], readbacks['vulkan'], 'the read-backs of both backends')
    if failures:
        print(f'{len(failures)} check(s) failed', file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
