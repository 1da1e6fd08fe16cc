#!/usr/bin/python3
"""Slice playback and the idle viewer under Xvfb with Mesa llvmpipe, with the renderer's own ceiling
in the same run.

1. `bench_slice_play` plays the axial view at 30 slices/s while the window waits as an interactive
   run does, first on the benchmarks' 512 x 512 x 300 CT, then on the phantom's CT. A probe in this
   script reads the axial pane (its image and its slice number) from the X server as fast as the
   server answers and counts the distinct pictures it sees: frames that reached the screen, not
   frames submitted.
   Then the run stops and the viewer sits still: its CPU time (/proc/PID/stat, every thread) as a
   share of one core from the moment its frame loop waits for events after the stop, and the frames
   it drew in the still span.
   Then the wheel: one notch at a time over the axial pane (a real X button event, XTest), each sent
   once the viewer waits for events, timed from the event to the probe's first sight of the new
   slice: the wheel step's latency as the screen shows it.
2. The peer: `bench_glfw_swap` at the same window size, a bare GLFW window drawing one texture
   through the same GUI renderer and swapping, frame after frame: the frame rate llvmpipe allows.

Targets: >= 25 distinct frames/s at 30 slices/s; idle < 1 % of a core with no frame drawn. The
wheel step has no target of its own: it is printed as the median and the range.

usage: slice_play.py BUILD_DIR [SECONDS]"""
import os
import statistics
import shutil
import subprocess
import sys
import tempfile
import time

from Xlib import X, display
from Xlib.ext import xtest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', '..', 'tests', 'app', 'support'))
sys.path.insert(0, os.path.join(HERE, '..', '..', 'tests', 'app', 'playback'))
from gui_xvfb import find_window, idle, start_xvfb  # noqa: E402
from screen_probe import Probe, cpu_seconds  # noqa: E402


def settled(pid, until):
    """Waits until the viewer's frame loop waits for events (or `until` on the monotonic clock)."""
    while time.monotonic() < until and not idle(pid, 0.1):
        pass


def wheel_steps(disp, wid, pane, probe, pid, until):
    """The latencies (ms) of single wheel notches over the pane's centre, sent until `until`: each
    once the viewer waits for events, timed to the probe's first change after it."""
    d = display.Display(disp)
    w = d.create_resource_object('window', wid)
    x0, y0, x1, y1 = (int(v) for v in pane)
    w.warp_pointer((x0 + x1) // 2, (y0 + y1) // 2)
    d.sync()
    out = []
    settled(pid, until)
    while time.monotonic() < until - 1.0 and len(out) < 40:
        seen = len(probe.changes)
        t = time.monotonic()
        xtest.fake_input(d, X.ButtonPress, 5)
        xtest.fake_input(d, X.ButtonRelease, 5)
        d.sync()
        while len(probe.changes) == seen and time.monotonic() < t + 2.0:
            time.sleep(0.0005)
        if len(probe.changes) > seen:
            out.append(1000.0 * (probe.changes[seen] - t))
        settled(pid, until)
    d.close()
    return out


def play(build, folder, span, disp, env):
    """The figures of one run: distinct frames/s, steps/s and frames drawn/s while playing; the idle
    share of a core, frames drawn and picture changes while still; the wheel steps' latencies."""
    args = [os.path.join(build, 'bench_slice_play'), str(span), '30']
    if folder:
        args.append(folder)
    proc = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    vals, probe, times, wheel = {}, None, {}, []
    try:
        d, w = find_window(disp, 'Quorvia: Viewer', proc.pid, timeout=600)
        if w is None:
            sys.exit(f'bench_slice_play: no window ({proc.stderr.read()[-400:]})')
        d.close()
        wid = w.id
        for line in proc.stdout:
            parts = line.split()
            if len(parts) < 2:
                continue
            if parts[0] == 'pane':
                vals['pane'] = [float(v) for v in parts[1:5]]
                x0, y0, x1, y1 = vals['pane']
                probe = Probe(disp, w.id, (x0 + 1, y0 + 1, x1 - 1, y1 - 1))
            elif parts[0] == 'playing':
                times['play'] = time.monotonic()
            elif parts[0] == 'still':
                times['still'] = time.monotonic()
                # The stop's own frame is not the idle cost: the share is taken from the moment the
                # frame loop waits for events.
                settled(proc.pid, times['still'] + span)
                times['idle'] = time.monotonic()
                cpu0 = cpu_seconds(proc.pid)
            elif parts[0] == 'wheel':
                times['wheel'] = time.monotonic()
                cpu1 = cpu_seconds(proc.pid)
                wheel = wheel_steps(disp, wid, vals['pane'], probe, proc.pid, times['wheel'] + span)
            else:
                vals[parts[0]] = parts[1]
            if parts[0] == 'span_s':
                break
        cpu = cpu1 - cpu0 if 'wheel' in times else float('nan')
        proc.wait(timeout=120)
        if proc.returncode != 0 or 'steps' not in vals:
            sys.exit(f'bench_slice_play failed ({proc.returncode}): {proc.stderr.read()[-2000:]}')
    finally:
        if probe is not None:
            probe.stop()
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    played = times['still'] - times['play']
    still = times['wheel'] - times['idle']
    distinct = probe.between(times['play'], times['still']) / played
    return {'distinct': distinct, 'steps': int(vals['steps']) / played, 'drawn': int(vals['drawn_play']) / played,
            'idle_share': cpu / still, 'idle_frames': int(vals['drawn_still']),
            'reads': probe.reads / (times['wheel'] - times['play']),
            'still_changes': probe.between(times['idle'], times['wheel']), 'wheel': wheel,
            'wheel_slices': int(vals['wheel_slices'])}


def peer_line(build, env):
    """The peer's figure: `bench_glfw_swap`'s median frame for a bare window of the viewer's size."""
    peer = subprocess.run([os.path.join(build, 'bench_glfw_swap'), '1680', '940', '300'], env=env,
                          capture_output=True, text=True, timeout=600)
    ms = next((float(ln.split()[1]) for ln in peer.stdout.splitlines() if ln.startswith('swap_frame')), None)
    if ms is None:
        return f'peer bench_glfw_swap failed ({peer.returncode}): {peer.stderr[-400:]}'
    return (f'peer: a bare GLFW window of 1680 x 940 drawing one texture: {ms:.2f} ms a frame '
            f'({1000.0 / ms:.0f} frames/s: the renderer\'s ceiling)')


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else 'build/release')
    span = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
    tmp = tempfile.mkdtemp(prefix='qrv-bench-slice-play-')
    xvfb, disp = start_xvfb()
    env = dict(os.environ, DISPLAY=disp, LIBGL_ALWAYS_SOFTWARE='1', WGPU_BACKEND='opengl',
               XDG_CONFIG_HOME=os.path.join(tmp, 'cfg'), XDG_DATA_HOME=os.path.join(tmp, 'data'))
    try:
        phantom = os.path.join(tmp, 'phantom')
        subprocess.run([os.path.join(build, 'qrv-dev'), 'gen-test-data', phantom, '--no-extras'], check=True,
                       capture_output=True)
        ct = os.path.join(tmp, 'phantom_ct')
        os.makedirs(ct)
        for f in os.listdir(phantom):
            if f.startswith('CT'):
                shutil.copy(os.path.join(phantom, f), ct)
        for name, folder in (('512x512x300 CT', None), ('phantom CT (96x96x40)', ct)):
            r = play(build, folder, span, disp, env)
            print(f'{name}, 30 slices/s for {span:.0f} s: {r["distinct"]:.1f} distinct frames/s on screen '
                  f'(target >= 25), {r["steps"]:.1f} steps/s, {r["drawn"]:.1f} frames drawn/s; probe '
                  f'{r["reads"]:.0f} reads/s')
            print(f'{name}, still for {span:.0f} s: {100 * r["idle_share"]:.2f} % of a core (target < 1 %), '
                  f'{r["idle_frames"]} frames drawn, {r["still_changes"]} picture changes seen')
            ws = r['wheel']
            if ws:
                print(f'{name}, wheel: {len(ws)} single notches ({r["wheel_slices"]} slices moved), event to '
                      f'screen {statistics.median(ws):.1f} ms median ({min(ws):.1f}-{max(ws):.1f} ms)')
            else:
                print(f'{name}, wheel: no notch reached the screen')
        print(peer_line(build, env))
    finally:
        xvfb.kill()
        xvfb.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == '__main__':
    main()
