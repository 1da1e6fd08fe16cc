#!/usr/bin/python3
"""Slice playback, the still viewer and the wheel in the program itself, `quorvia` on OpenGL, under
Xvfb with Mesa llvmpipe, driven only from outside as a person would drive it: xdotool clicks and
keys, XTest wheel notches, and a probe that reads the axial pane from the X server.

The CT is the one of the playback rate check (512 x 512 x 300, every slice a different picture,
written with pydicom). The places to click are learnt first from a scripted run of the same window
on the same settings (`qrv-ui --display`, its named item rectangles): the Playback section's header
and speed field and the axial pane's ▶3D. Then `quorvia` opens the CT; the speed is typed into the
field (Ctrl+click, the rate, Return), ▶3D pressed, and for SECONDS the probe counts the distinct pictures
on the screen; ▶3D again stops the run. Every step waits until the viewer's frame loop waits for
events again (its main thread asleep in poll), never on the clock.
Then SECONDS still: the viewer's CPU time (/proc/PID/stat, every thread) as a share of one core,
and the probe's changes. Then single wheel notches over the axial pane, each timed from the event
to the probe's first sight of the new slice.

The peer: `bench_glfw_swap`, a bare GLFW window of the same size drawing one texture and swapping,
frame after frame, in the same X server: the frame rate llvmpipe allows.

usage: viewer_play.py BUILD_DIR [SECONDS] [RATE]   (RATE slices/s, 30 by default)"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, '..', '..', 'tests', 'app', 'support'))
sys.path.insert(0, os.path.join(HERE, '..', '..', 'tests', 'app', 'playback'))
import gui_xvfb  # noqa: E402
from gui_xvfb import display_run, find_window, idle, next_json, start_xvfb  # noqa: E402
from play_rate_xvfb import SIZE, SLICES, ct_pixels  # noqa: E402
from shown_fixture import series  # noqa: E402
from screen_probe import Probe, cpu_seconds  # noqa: E402
from slice_play import peer_line, settled, wheel_steps  # noqa: E402



def centre(r):
    return int((r[0] + r[2]) / 2), int((r[1] + r[3]) / 2)


def xdo(env, *args):
    subprocess.run(['xdotool', *args], env=env, check=True, timeout=60)


def learn_places(build, ct, env, tmp):
    """The named rectangles of the scripted window with the Playback section unfolded (a real click
    on its header, as in the window checks), and its axial pane (the row's first)."""
    gate = os.path.join(tmp, 'gate')
    script = os.path.join(tmp, 'learn.txt')
    with open(script, 'w') as f:
        f.write(f'start {ct}\nsettle\nframe 10\nrects\nwait-file {gate}\nframe 5\nrects\nlayout\nquit\n')
    proc = display_run(os.path.join(build, 'qrv-ui'), script, env, tmp)
    try:
        d, w = find_window(env['DISPLAY'], 'Quorvia: Viewer', proc.pid, timeout=300)
        if w is None:
            sys.exit('qrv-ui: no window')
        d.close()
        first = next_json(proc) or {}
        if 'module Playback' not in first:
            sys.exit(f'the scripted window shows no Playback section (rects {sorted(first)[:30]})')
        gui_xvfb.click(w.id, centre(first['module Playback']), env)
        open(gate, 'w').close()
        second = next_json(proc) or {}
        panes = (next_json(proc) or {}).get('panes') or []
        proc.wait(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    need = ('module Playback', 'playback.speed_slices', 'pane/A/axial/play3d')
    missing = [n for n in need if n not in second]
    if missing or len(panes) != 3:
        sys.exit(f'the scripted window did not show {missing} (panes {panes})')
    return second, panes[0]


def click(env, wid, pid, xy, until):
    """A click at window-relative xy, each of its steps once the viewer has gone back to waiting."""
    xdo(env, 'mousemove', '--window', str(wid), str(xy[0]), str(xy[1]))
    settled(pid, until)
    xdo(env, 'mousedown', '1')
    settled(pid, until)
    xdo(env, 'mouseup', '1')
    settled(pid, until)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else 'build/release')
    span = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
    rate = int(sys.argv[3]) if len(sys.argv) > 3 else 30
    for prog in ('Xvfb', 'xdotool'):
        if shutil.which(prog) is None:
            sys.exit(f'{prog} is not installed')
    tmp = tempfile.mkdtemp(prefix='qrv-bench-viewer-play-')
    xvfb, disp = start_xvfb()
    cfg = os.path.join(tmp, 'cfg')
    os.makedirs(os.path.join(cfg, 'Quorvia'))
    with open(os.path.join(cfg, 'Quorvia', 'viewer_settings.txt'), 'w') as f:
        f.write('pane_buttons = on\nmodule_playback = on\n')
    env = dict(os.environ, DISPLAY=disp, LIBGL_ALWAYS_SOFTWARE='1', WGPU_BACKEND='opengl', XDG_CONFIG_HOME=cfg,
               XDG_DATA_HOME=os.path.join(tmp, 'data'))
    proc, probe = None, None
    try:
        ct = os.path.join(tmp, 'ct')
        series(ct, 'CT', 'RATE^PHANTOM', 'RATE', SIZE, SLICES, 1, -1024, ct_pixels)
        places, axial = learn_places(build, ct, env, tmp)
        proc = subprocess.Popen([os.path.join(build, 'quorvia'), ct], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
        d, w = find_window(disp, 'Quorvia: Viewer', proc.pid, timeout=120)
        if w is None:
            sys.exit('quorvia: no window')
        d.close()
        wid, pid = w.id, proc.pid
        # The load is a job: the frame loop wakes every 100 ms while it runs, and waits once it is in.
        settled(pid, time.monotonic() + 120)
        # The probe reads the middle of the axial pane, between its bar and its slider.
        cx, cy = centre(axial)
        pane = (cx - 120, cy - 120, cx + 120, cy + 120)
        probe = Probe(disp, wid, pane)
        limit = time.monotonic() + 120
        click(env, wid, pid, centre(places['module Playback']), limit)
        fx, fy = centre(places['playback.speed_slices'])
        xdo(env, 'mousemove', '--window', str(wid), str(fx), str(fy))
        settled(pid, limit)
        xdo(env, 'keydown', 'ctrl')
        xdo(env, 'click', '1')
        xdo(env, 'keyup', 'ctrl')
        settled(pid, limit)
        xdo(env, 'key', 'ctrl+a')
        xdo(env, 'type', str(rate))
        xdo(env, 'key', 'Return')
        settled(pid, limit)
        play = centre(places['pane/A/axial/play3d'])
        click(env, wid, pid, play, limit)
        t_play, cpu_play = time.monotonic(), cpu_seconds(pid)
        while time.monotonic() < t_play + span:
            time.sleep(0.05)  # the span measured
        t_stop, cpu_stop = time.monotonic(), cpu_seconds(pid)
        played = probe.between(t_play, t_stop)
        xdo(env, 'mousemove', '--window', str(wid), str(play[0]), str(play[1]))
        xdo(env, 'click', '1')
        xdo(env, 'mousemove', '--window', str(wid), '150', '600')  # the data tree's empty space
        settled(pid, t_stop + span)
        t_idle, cpu_idle = time.monotonic(), cpu_seconds(pid)
        while time.monotonic() < t_idle + span:
            time.sleep(0.05)  # the span measured
        t_still, cpu_still = time.monotonic(), cpu_seconds(pid)
        still_changes = probe.between(t_idle, t_still)
        wheel = wheel_steps(disp, wid, pane, probe, pid, time.monotonic() + span)
        print(f'quorvia, 512x512x300 CT, {rate} slices/s typed into the Playback section, for {span:.0f} s: '
              f'{played / (t_stop - t_play):.1f} distinct frames/s on screen (target >= 25 at 30 slices/s); '
              f'the viewer used {100 * (cpu_stop - cpu_play) / (t_stop - t_play):.0f} % of a core; '
              f'probe {probe.reads} reads')
        print(f'quorvia, still for {span:.0f} s: {100 * (cpu_still - cpu_idle) / (t_still - t_idle):.2f} % of a core '
              f'(target < 1 %), {still_changes} picture changes seen')
        if wheel:
            print(f'quorvia, wheel: {len(wheel)} single notches, event to screen {statistics.median(wheel):.1f} ms '
                  f'median ({min(wheel):.1f}-{max(wheel):.1f} ms)')
        else:
            print('quorvia, wheel: no notch reached the screen')
        proc.kill()
        proc.wait()
        proc = None
        print(peer_line(build, env))
    finally:
        if probe is not None:
            probe.stop()
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()
        xvfb.kill()
        xvfb.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == '__main__':
    main()
