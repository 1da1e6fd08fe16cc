#!/usr/bin/env python3
"""The real viewer under Xvfb with Mesa: window title, size and minimum, the backend fallback
lines, a clean close through WM_DELETE_WINDOW, loading the phantom through the loading job (the
settings' session keys), two start-up paths, and screenshots with pixel probes. With --backend, only
the window and the probes of the slice views, drawn by that backend.

usage: gui_xvfb.py [--backend opengl|vulkan] --viewer QUORVIA --dev QRV_DEV --out FOLDER
Screenshots are left in FOLDER for a person to open."""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from Xlib import X, Xatom, display, protocol

failures = []


def check(cond, what):
    print(('ok   ' if cond else 'FAIL ') + what)
    if not cond:
        failures.append(what)


def start_xvfb():
    """A new X server on a free display. Two servers started at the same moment can pick the same
    display, and the loser exits at once: it is tried again. -noreset keeps the server from
    resetting whenever its last client leaves, which would drop a connection made during the
    reset (the test connects again right after each viewer closes)."""
    for _ in range(3):
        started = try_xvfb()
        if started is not None:
            return started
    sys.exit('Xvfb did not start')


def try_xvfb():
    r, w = os.pipe()
    proc = subprocess.Popen(['Xvfb', '-displayfd', str(w), '-screen', '0', '1920x1080x24', '-nolisten', 'tcp', '-noreset'],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    num = b''
    deadline = time.monotonic() + 30
    while not num.endswith(b'\n') and time.monotonic() < deadline:
        chunk = os.read(r, 16)
        if not chunk:
            break
        num += chunk
    os.close(r)
    if not num.strip():
        proc.kill()
        proc.wait()
        return None
    return proc, ':' + num.decode().strip()


def find_window(disp, title, pid=None, timeout=30.0):
    """The top-level window with this title (and, given a pid, of that process: a window of a
    viewer that has just ended may still be listed for a moment)."""
    d = display.Display(disp)
    deadline = time.monotonic() + timeout
    name_atom = d.intern_atom('_NET_WM_NAME')
    pid_atom = d.intern_atom('_NET_WM_PID')
    while time.monotonic() < deadline:
        for w in d.screen().root.query_tree().children:
            try:
                prop = w.get_full_property(name_atom, 0)
                named = w.get_wm_name() == title or (
                    prop is not None and prop.value.decode('utf-8', 'replace') == title)
                if not named:
                    continue
                if pid is not None:
                    owner = w.get_full_property(pid_atom, X.AnyPropertyType)
                    if owner is None or int(owner.value[0]) != pid:
                        continue
                return d, w
            except Exception:
                pass
        time.sleep(0.02)
    d.close()
    return None, None


def close_window(d, w):
    proto = d.intern_atom('WM_PROTOCOLS')
    delete = d.intern_atom('WM_DELETE_WINDOW')
    ev = protocol.event.ClientMessage(window=w, client_type=proto, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
    w.send_event(ev, event_mask=0)
    d.flush()


def close_and_wait(d, w, proc, timeout=30.0):
    """Asks the window to close and waits for the process. A request sent in the first moments of
    the window now and then goes unanswered (GLFW 3.3 on Xvfb), so it is sent again every 5 s, as
    a person would click again; how many were needed is returned with the output."""
    sent = 0
    deadline = time.monotonic() + timeout
    while True:
        close_window(d, w)
        sent += 1
        try:
            out, err = proc.communicate(timeout=5)
            return out, err, sent
        except subprocess.TimeoutExpired:
            if time.monotonic() > deadline:
                proc.kill()
                out, err = proc.communicate()
                return out, err, sent


def run(cmd, env, timeout=60):
    return subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=timeout)


def tool(args, env):
    r = run(args, env)
    if r.returncode != 0 or not r.stdout.strip():
        raise RuntimeError(f'{args[0]} failed or printed nothing: {r.stderr}')
    return r.stdout


def centre(r):
    """The middle of a rectangle (x0, y0, x1, y1) in whole pixels."""
    return int((r[0] + r[2]) / 2), int((r[1] + r[3]) / 2)


class UiState:
    """The state a scripted viewer (`qrv-ui --display`) rewrites every frame to the file named by
    QRV_UI_STATE: the frame count, the script line it runs, the pointer and buttons its main window
    saw, the presses, releases and wheel notches it handled. The checks wait on these, never on the
    clock; a wait that runs out is a failed check naming what was awaited."""

    def __init__(self, path, proc):
        self.path = path
        self.proc = proc
        self.last = None

    def read(self):
        try:
            with open(self.path, encoding='utf-8') as f:
                self.last = json.loads(f.read())
        except (OSError, ValueError):
            pass
        return self.last

    def wait(self, pred, what, timeout=120.0, ends=False):
        """The first state for which pred holds, or None (a failed check) when the time runs out or
        the run ends first (unless `ends`: the step awaited may end the run)."""
        end = time.monotonic() + timeout
        while True:
            st = self.read()
            if st is not None and pred(st):
                return st
            if self.proc.poll() is not None:
                st = self.read()
                if ends or (st is not None and pred(st)):
                    return st
                check(False, f'the viewer ended while waiting for {what} (last state {st})')
                return None
            if time.monotonic() > end:
                check(False, f'timed out after {timeout:.0f} s waiting for {what} (last state {st})')
                return None
            time.sleep(0.01)

    def frame(self):
        st = self.wait(lambda s: True, 'the first frame')
        return st['frame'] if st else 0

    def taken(self, what, ends=False):
        """Call after an X event was sent to the viewer: waits until it has been taken and drawn on.
        The event is in the viewer's queue once the sending program has ended; the frame of the
        state read now may have polled its events before that, the next one has not, and the one
        after that has drawn on it."""
        f0 = self.frame()
        return self.wait(lambda s: s['frame'] >= f0 + 3, f'three frames after {what}', ends=ends)

    def reached(self, line, what):
        """Waits until the script runs its line `line` (counted from 0) or a later one."""
        return self.wait(lambda s: s['line'] >= line, f'the script to reach {what} (line {line})')


_ui = []


def ui_state():
    """The state of the scripted run started last."""
    if not _ui:
        raise RuntimeError('no scripted viewer runs: pointer steps wait on its state')
    return _ui[-1]


def _xdo(args, env):
    tool(['sh', '-c', 'xdotool ' + args + ' && echo ok'], env)


def move(wid, xy, env, main=True):
    """Moves the pointer to window-relative xy of window wid and waits until the viewer's main
    window has drawn a frame with the pointer there (in a further window of the viewer, which has
    a GUI of its own: two frames)."""
    x, y = int(xy[0]), int(xy[1])
    ui = ui_state()
    f0 = ui.frame()
    _xdo(f'mousemove --window {wid} {x} {y}', env)
    if main:
        ui.wait(lambda s: s['frame'] > f0 and s['mouse'] == [x, y], f'the pointer seen at ({x}, {y})')
    else:
        ui.taken(f'the pointer moved to ({x}, {y})')


# The GUI's index of an X pointer button (X: 1 left, 2 middle, 3 right; the GUI: 0 left, 1 right,
# 2 middle).
GUI_BUTTON = {1: 0, 2: 2, 3: 1}


def press_button(wid, env, button=1, main=True):
    """Presses the button where the pointer is and waits until the viewer has handled the press."""
    ui = ui_state()
    st = ui.wait(lambda s: True, 'the first frame')
    b = GUI_BUTTON.get(button)
    n = st['presses'][b] if st and b is not None else 0
    _xdo(f'mousedown {button}', env)
    if main and b is not None:
        ui.wait(lambda s: s['presses'][b] > n, f'the press of button {button} handled')
    else:
        ui.taken(f'the press of button {button}')


def release_button(wid, env, button=1, main=True, ends=False, holds=False):
    """Releases the button and waits until the viewer has handled the release (or, with `ends`, has
    ended: the click quits it). With `holds` the release is not waited for: what it starts holds
    the frame that handles it (a desktop dialog run from it)."""
    ui = ui_state()
    st = ui.wait(lambda s: True, 'the first frame')
    b = GUI_BUTTON.get(button)
    n = st['releases'][b] if st and b is not None else 0
    _xdo(f'mouseup {button}', env)
    if holds:
        return
    if main and b is not None:
        ui.wait(lambda s: s['releases'][b] > n, f'the release of button {button} handled', ends=ends)
    else:
        ui.taken(f'the release of button {button}', ends=ends)


def click(wid, xy, env, button=1, main=True, ends=False, holds=False):
    """Clicks the button at window-relative xy of window wid: the pointer is moved there, then the
    button pressed and released, each step once the viewer has handled the one before (the toolkit
    reads the pointer's position when a frame starts, so it stays on the spot meanwhile). `ends`
    and `holds` as for release_button."""
    move(wid, xy, env, main)
    press_button(wid, env, button, main)
    release_button(wid, env, button, main, ends, holds)


def click_held(wid, xy, env, hold=2.0, button=1):
    """A click whose press lasts some frames: the button is held for `hold` × 10 frames drawn with
    the pointer on the spot, then released."""
    move(wid, xy, env)
    press_button(wid, env, button)
    ui = ui_state()
    f0 = ui.frame()
    ui.wait(lambda s: s['frame'] >= f0 + max(2, int(hold * 10)), f'button {button} held at {xy}')
    release_button(wid, env, button)


def drag(wid, points, env, button=1, main=True):
    """A drag through window-relative points: pressed at the first, moved through the others with a
    frame seen at each, released at the last."""
    move(wid, points[0], env, main)
    press_button(wid, env, button, main)
    for p in points[1:]:
        move(wid, p, env, main)
    release_button(wid, env, button, main)


def wheel(wid, xy, notches, env):
    """Turns the mouse wheel over window-relative xy (positive notches scroll the content up, as
    button 5 does) and waits until the viewer has received every notch and drawn a frame on them."""
    move(wid, xy, env)
    ui = ui_state()
    w0 = ui.wait(lambda s: True, 'the first frame')['wheel']
    button = 5 if notches > 0 else 4
    _xdo(f'click --repeat {abs(notches)} --delay 20 {button}', env)
    ui.wait(lambda s: abs(s['wheel'] - w0) >= abs(notches) - 0.01, f'{abs(notches)} wheel notches received')
    ui.taken('the wheel notches')


def key(wid, keys, env):
    """Sends keys (xdotool key syntax) to window wid and waits until the viewer has taken them."""
    r = run(['xdotool', 'key', '--window', wid] + list(keys), env)
    ui_state().taken(f'the keys {keys}')
    return r


def shoot(wid, png, env):
    """A screenshot of window wid (a number) through the X server; whether a picture was written."""
    r = subprocess.run(['import', '-window', hex(wid), png], env=env, capture_output=True, timeout=60)
    return r.returncode == 0 and os.path.exists(png) and os.path.getsize(png) > 0


def main_thread_runs(pid):
    """How many times the kernel has put the process's main thread on a processor."""
    with open(f'/proc/{pid}/task/{pid}/schedstat', encoding='ascii') as f:
        return int(f.read().split()[2])


def waits_for_events(pid):
    """Whether the process's main thread sleeps in poll or ppoll: the frame loop's wait for events
    (a thread that waits for its renderer sleeps in another call, and one that merely has no
    processor on a loaded machine is runnable)."""
    with open(f'/proc/{pid}/task/{pid}/syscall', encoding='ascii') as f:
        return f.read().split()[0] in ('7', '271')


def idle(pid, quiet=0.3):
    """Whether the viewer's frame loop waits for events and stays in that wait for `quiet` seconds:
    nothing is being drawn and nothing is due."""
    try:
        if not waits_for_events(pid):
            return False
        before = main_thread_runs(pid)
        time.sleep(quiet)  # the span measured, not a wait for the viewer
        return main_thread_runs(pid) == before and waits_for_events(pid)
    except (OSError, ValueError, IndexError):
        return False


def idle_shot(w, pid, png, env, ready=lambda png: True, what='the picture', timeout=120.0):
    """Captures the interactive viewer's window w once its frame loop waits for events (the picture
    is final) and the picture shows what ready() looks for; a failed check naming what was awaited
    when that does not come within the time-out."""
    end = time.monotonic() + timeout
    while True:
        if idle(pid) and shoot(w.id, png, env) and ready(png):
            return True
        if time.monotonic() > end:
            check(False, f'timed out after {timeout:.0f} s waiting for the idle viewer to show {what}')
            return False


def shoot_until(wid, png, env, ready, what, timeout=120.0):
    """Captures window wid until ready(png) holds for the picture (the first frames of a window come
    late on a busy machine); whether it did, a failed check naming what was awaited otherwise."""
    end = time.monotonic() + timeout
    while True:
        if shoot(wid, png, env) and ready(png):
            return True
        if time.monotonic() > end:
            check(False, f'timed out after {timeout:.0f} s waiting for {what} in {os.path.basename(png)}')
            return False
        time.sleep(0.1)


def next_json(proc):
    """The next JSON line of a scripted run's standard output, or None when it ended without one."""
    line = proc.stdout.readline()
    if not line:
        return None
    try:
        return json.loads(line)
    except ValueError:
        return None


def clipboard(disp, timeout=30.0):
    """The text of the CLIPBOARD selection as its owner hands it out (UTF-8), or None."""
    d = display.Display(disp)
    try:
        w = d.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
        prop = d.intern_atom('QRV_CLIPBOARD')
        w.convert_selection(d.intern_atom('CLIPBOARD'), d.intern_atom('UTF8_STRING'), prop, X.CurrentTime)
        d.flush()
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            while d.pending_events():
                e = d.next_event()
                if e.type == X.SelectionNotify:
                    if e.property == X.NONE:
                        return None
                    p = w.get_full_property(prop, X.AnyPropertyType)
                    return None if p is None else bytes(p.value).decode('utf-8', 'replace')
            time.sleep(0.05)
        return None
    finally:
        d.close()


def wait_clipboard(disp, expected, timeout=60.0):
    """The CLIPBOARD text once it equals expected, or the last text read when it does not within the
    time-out: a click reaches the viewer some frames after it is sent."""
    end = time.monotonic() + timeout
    got = clipboard(disp)
    while got != expected and time.monotonic() < end:
        time.sleep(0.2)
        got = clipboard(disp)
    return got


class ClipboardOwner:
    """Holds the CLIPBOARD selection with a text and hands it out to whoever asks (as UTF8_STRING,
    TEXT or Latin-1 STRING, and the TARGETS list), from a thread of its own, until stop(). `owned`
    tells whether the server made it the owner; `served` counts the requests answered with the text."""

    def __init__(self, disp, text):
        self.data = text.encode('utf-8')
        self.served = 0
        self._stop = threading.Event()
        self._d = display.Display(disp)
        d = self._d
        self._w = d.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
        self._atoms = {n: d.intern_atom(n) for n in ('CLIPBOARD', 'TARGETS', 'UTF8_STRING', 'TEXT')}
        self._w.set_selection_owner(self._atoms['CLIPBOARD'], X.CurrentTime)
        d.flush()
        owner = d.get_selection_owner(self._atoms['CLIPBOARD'])
        self.owned = getattr(owner, 'id', owner) == self._w.id
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        d = self._d
        while not self._stop.is_set():
            while d.pending_events():
                e = d.next_event()
                if e.type == X.SelectionRequest:
                    self._answer(e)
            self._stop.wait(0.02)

    def _answer(self, e):
        a = self._atoms
        prop = e.property if e.property != X.NONE else e.target
        if e.selection != a['CLIPBOARD']:
            prop = X.NONE
        elif e.target == a['TARGETS']:
            e.requestor.change_property(prop, Xatom.ATOM, 32, [a['TARGETS'], a['UTF8_STRING'], a['TEXT'], Xatom.STRING])
        elif e.target in (a['UTF8_STRING'], a['TEXT']):
            e.requestor.change_property(prop, a['UTF8_STRING'], 8, self.data)
            self.served += 1
        elif e.target == Xatom.STRING:
            e.requestor.change_property(prop, Xatom.STRING, 8,
                                        self.data.decode('utf-8').encode('latin-1', 'replace'))
            self.served += 1
        else:
            prop = X.NONE
        note = protocol.event.SelectionNotify(time=e.time, requestor=e.requestor, selection=e.selection,
                                              target=e.target, property=prop)
        e.requestor.send_event(note, event_mask=0)
        self._d.flush()

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=10)
        self._d.close()


_children = []


def script_run(ui, lines, env, tmp):
    """Starts a `qrv-ui --display` run of these script lines (written to tmp/script.txt); a run
    still going when its check's Session ends is killed."""
    path = os.path.join(tmp, 'script.txt')
    with open(path, 'w', encoding='utf-8') as f:
        f.write('\n'.join(lines) + '\n')
    proc = display_run(ui, path, env, tmp)
    _children.append(proc)
    proc.lines = list(lines)
    return proc


def display_run(ui, script, env, tmp):
    """Starts `qrv-ui --display SCRIPT` with a state file of its own (proc.ui, a UiState); the
    pointer steps of this module wait on the run started last."""
    state = os.path.join(tmp, f'ui_state_{len(_ui)}.json')
    proc = subprocess.Popen([ui, '--display', script], env=dict(env, QRV_UI_STATE=state), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    proc.ui = UiState(state, proc)
    _ui.append(proc.ui)
    return proc


def gate_line(proc, gate):
    """The index of the script line `wait-file gate` of a scripted run."""
    run_lines = [ln.strip() for ln in proc.lines if ln.strip() and not ln.strip().startswith('#')]
    return run_lines.index(f'wait-file {gate}')


def open_gate(proc, gate):
    """Writes the gate file once the script waits on it (a run that reaches its gate has done every
    line before)."""
    proc.ui.reached(gate_line(proc, gate), os.path.basename(gate))
    open(gate, 'w').close()


def finish(proc, timeout=60):
    """The output of a scripted run, killed when it has not ended within the timeout (where gdb is
    installed, the main thread's stack of the hung run is printed first, to say where it stood)."""
    try:
        return proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        print_stack(proc.pid)
        proc.kill()
        return proc.communicate()


def print_stack(pid, frames=10):
    """The innermost frames of a process's main thread, one 'Error: hung at' line each."""
    if shutil.which('gdb') is None:
        return
    try:
        out = subprocess.run(['gdb', '-batch', '-p', str(pid), '-ex', 'thread apply 1 bt'], capture_output=True,
                             text=True, timeout=60).stdout
    except (OSError, subprocess.TimeoutExpired):
        return
    shown = [ln for ln in out.splitlines() if ln.startswith('#')][:frames]
    for ln in shown:
        frame = re.sub(r' \(.*', '', ln)  # the frame without its arguments
        print(f'Error: hung at {frame[:180]}')


def find_prefix(disp, prefix, timeout=60.0):
    """A top-level window (or a window manager's client) whose _NET_WM_NAME starts with prefix."""
    d = display.Display(disp)
    name_atom = d.intern_atom('_NET_WM_NAME')
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        stack = list(d.screen().root.query_tree().children)
        while stack:
            w = stack.pop()
            try:
                prop = w.get_full_property(name_atom, 0)
                if prop is not None and prop.value.decode('utf-8', 'replace').startswith(prefix):
                    return d, w
                stack.extend(w.query_tree().children)
            except Exception:
                pass
        time.sleep(0.05)
    d.close()
    return None, None


def viewer_window(disp, prefix, proc, gates):
    """(display, window) of a scripted viewer's window titled `prefix`…; when none shows, a failed
    check, every gate file opened so the script runs to its end, the run finished, and exit 1."""
    d, w = find_prefix(disp, prefix)
    check(w is not None, 'the viewer window is up')
    if w is None:
        for g in gates:
            open(g, 'w').close()
        finish(proc)
        raise SystemExit(1)
    return d, w


class Session:
    """What a window check starts with and ends on. It reads the command line (the program under
    test as `program`, --dev when `dev`, --out, --backend when `backend`, and whatever `arguments`
    adds to the parser), checks that Xvfb and the `programs` it drives are installed, starts an X
    server, makes a scratch folder and builds the viewer's environment: settings and data folders
    of its own, Mesa's software renderer, the backend, no variables of `drop`, and no leak check (in
    the sanitizer build Mesa's GL driver leaves allocations behind when it is unloaded, reported
    from an unknown module, so no suppression can name it; the headless tests leak-check the
    viewer's own code with the same frames and no driver). Leaving it kills every scripted run
    still going, runs what was handed to on_exit (last first), stops the X server and removes the
    folder.

    with Session('dvh', ('import',)) as s:
        proc = script_run(s.args.ui, lines, s.env, s.tmp)"""

    def __init__(self, name, programs=(), arguments=None, backend=True, program='--ui', dev=True, drop=()):
        ap = argparse.ArgumentParser()
        ap.add_argument(program, required=True)
        if dev:
            ap.add_argument('--dev', required=True)
        ap.add_argument('--out', required=True)
        if backend:
            ap.add_argument('--backend', choices=('opengl', 'vulkan'), default='opengl')
        if arguments is not None:
            arguments(ap)
        self.args = ap.parse_args()
        for prog in ('Xvfb',) + tuple(programs):
            if shutil.which(prog) is None:
                sys.exit(f'{prog} is not installed (scripts/deps.sh)')
        os.makedirs(self.args.out, exist_ok=True)
        self._exits = []
        self.xvfb, self.disp = start_xvfb()
        self.tmp = tempfile.mkdtemp(prefix=f'qrv-{name}-')
        env = dict(os.environ)
        for k in drop:
            env.pop(k, None)
        env.update(DISPLAY=self.disp, XDG_CONFIG_HOME=os.path.join(self.tmp, 'cfg'),
                   XDG_DATA_HOME=os.path.join(self.tmp, 'data'), LIBGL_ALWAYS_SOFTWARE='1')
        if backend:
            env['WGPU_BACKEND'] = self.args.backend
        # Many window checks run at once, each with a viewer whose software renderer and each
        # ImageMagick call would start a thread per core: on a loaded machine a screenshot then
        # waited over a minute for its spinning threads.
        env.setdefault('LP_NUM_THREADS', '4')
        env.setdefault('MAGICK_THREAD_LIMIT', '1')
        env['ASAN_OPTIONS'] = (env.get('ASAN_OPTIONS', '') + ':detect_leaks=0').lstrip(':')
        self.env = env

    def on_exit(self, f):
        self._exits.append(f)

    def watch(self, proc):
        """proc, to be killed like a scripted run if it is still going when the session ends."""
        _children.append(proc)
        return proc

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for proc in _children:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        _children.clear()
        for f in reversed(self._exits):
            try:
                f()
            except Exception as e:  # a clean-up that fails hides no check's result
                print(f'warning: clean-up failed: {e}')
        self.xvfb.kill()
        self.xvfb.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)
        return False


def exit_with_checks():
    """Ends a check script: exit status 1 when any check failed."""
    if failures:
        print(f'{len(failures)} check(s) failed')
        sys.exit(1)
    print('all checks passed')


def pixel(png, x, y, env):
    out = tool(['convert', png, '-crop', f'1x1+{x}+{y}', '-depth', '8', 'txt:-'], env)
    m = re.search(r'\((\d+),(\d+),(\d+)', out.splitlines()[-1])
    return tuple(int(v) for v in m.groups())


def png_line(png, x, y, w, h, env):
    """The (r, g, b) pixels of a one-pixel-wide or one-pixel-high strip of a screenshot, in order."""
    out = tool(['convert', png, '-crop', f'{w}x{h}+{x}+{y}', '+repage', '-depth', '8', 'txt:-'], env)
    px = []
    for line in out.splitlines()[1:]:
        m = re.search(r':\s*\((\d+),(\d+),(\d+)', line)
        if m:
            px.append(tuple(int(v) for v in m.groups()))
    return px


def pane_centres(png, env):
    """Centres of the three panes of a single workspace row, found from the panes' black fill: the
    first and last black pixel of a row through the images, and of a column at the first pane's
    left edge."""
    row = png_line(png, 0, 600, 1680, 1, env)
    black = [i for i, p in enumerate(row) if p == (0, 0, 0)]
    if not black:
        return None
    x0, x1 = black[0], black[-1]
    col = png_line(png, x0 + 2, 0, 1, 940, env)
    black = [i for i, p in enumerate(col) if p == (0, 0, 0)]
    if not black:
        return None
    y0, y1 = black[0], black[-1]
    w = (x1 - x0 + 1) / 3.0
    return [(int(x0 + j * w + w / 2), (y0 + y1) // 2) for j in range(3)], (x0, y0, w, y1 - y0 + 1)


def greenish(p):
    return p is not None and p[1] > p[0] + 30 and p[1] > p[2] + 30


def window_pixel(w, x, y):
    """(r, g, b) of one pixel of the window, read from the X server; None when it cannot be read."""
    try:
        data = w.get_image(x, y, 1, 1, X.ZPixmap, 0xffffffff).data
        return (data[2], data[1], data[0])
    except Exception:
        return None


def strip_drawn(w):
    """Whether the data-tree strip at the left edge shows the panel fill rather than the central one."""
    px = window_pixel(w, 11, 600)
    return px is not None and px not in ((10, 10, 10), (0, 0, 0))


def settings_value(cfg, key):
    path = os.path.join(cfg, 'Quorvia', 'viewer_settings.txt')
    try:
        with open(path, encoding='utf-8') as f:
            for line in f:
                k, _, v = line.partition('=')
                if k.strip() == key:
                    return v.strip()
    except OSError:
        return None
    return None


def wait_for(pred, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(0.1)
    return False


def centres_grey(png, env):
    """Whether the three pane centres of a screenshot of the phantom's CT show its target's 100 HU
    under the 40/400 window: (100 + 160) × 255 / 400 truncates to 165."""
    found = pane_centres(png, env)
    return found is not None and all(pixel(png, x, y, env) == (165, 165, 165) for x, y in found[0])


def outline_probes(png, env):
    """(what, passed, detail) of the overlay probes of a screenshot of the phantom with its structures
    and dose: the axial view's target outline (red) on the row through the pane centre lies within a
    pixel of the projected contour, a circle of sqrt(625 - 1) mm about the image centre on slice 20
    (z = 1 mm); the dose wash tints the grey at the target's edge."""
    found = pane_centres(png, env)
    if found is None:
        return [('three panes found by their black fill', False, None)]
    _, (px0, py0, pw, ph) = found
    scale = 0.97 * min(pw / 192.0, ph / 192.0)
    cx, cy = px0 + pw / 2.0, py0 + ph / 2.0
    radius = (625.0 - 1.0) ** 0.5 * scale
    y = int(cy - 0.3 * radius)  # off the crosshair and the isocentre's cross
    half = (radius * radius - (y + 0.5 - cy) ** 2) ** 0.5
    out = []
    for side, expect in (('left', cx - half), ('right', cx + half)):
        x0 = int(expect) - 6
        line = png_line(png, x0, y, 13, 1, env)
        red = [x0 + i for i, p in enumerate(line) if p[0] > 180 and p[1] < 90 and p[2] < 90]
        ok = bool(red) and min(abs(x + 0.5 - expect) for x in red) <= 1.0
        out.append((f'target outline on the {side} at x {expect:.1f} (red pixels at {red})', ok, red))
    inside = pixel(png, int(cx - 0.5 * half), y, env)
    out.append((f'the dose wash tints the target (got {inside})', not (inside[0] == inside[1] == inside[2]), inside))
    return out


def main():
    def backend_argument(ap):
        ap.add_argument('--backend', choices=('opengl', 'vulkan'),
                        help='draw the window and probe runs with this backend only (default: the viewer\'s own '
                             'choice, with every check)')

    with Session('gui', ('xwininfo', 'xprop', 'import', 'convert'), arguments=backend_argument, backend=False,
                 program='--viewer', drop=('WGPU_BACKEND', 'VK_ICD_FILENAMES', 'MESA_GL_VERSION_OVERRIDE')) as s:
        a, disp, tmp, base = s.args, s.disp, s.tmp, s.env
        only = a.backend is not None
        suffix = f'_{a.backend}' if only else ''
        phantom = os.path.join(tmp, 'phantom')
        phantom2 = os.path.join(tmp, 'phantom2')
        tool([a.dev, 'gen-test-data', phantom], base)
        tool([a.dev, 'gen-test-data', phantom2, '--no-extras'], base)
        # The phantom's CT alone: no dose, plan or structures whose overlays would cover the probes.
        phantom_ct = os.path.join(tmp, 'phantom_ct')
        os.makedirs(phantom_ct)
        cts = [f for f in os.listdir(phantom) if f.startswith('CT_') and f.endswith('.dcm')]
        check(len(cts) == 40, f'the phantom has 40 CT slices (got {len(cts)})')
        for f in cts:
            shutil.copy(os.path.join(phantom, f), phantom_ct)

        probe = dict(base, WGPU_BACKEND=a.backend) if only else base

        def open_viewer(args, env, shot=None, until=None, act=None, ready=lambda png: True, what='the first frame'):
            proc = subprocess.Popen([a.viewer] + args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            d, w = find_window(disp, 'Quorvia: Viewer', proc.pid)
            if w is None:
                proc.kill()
                out, err = proc.communicate()
                return None, err, proc.returncode
            info = {}
            # The first frame has been drawn once the central area's fill shows in the middle.
            # (With a study given, the first frame may already show it.)
            info['drawn'] = wait_for(lambda: window_pixel(w, 1200, 600) == (10, 10, 10) or strip_drawn(w), 60)
            if until is not None:
                info['until'] = wait_for(lambda: until(w), 300)  # two studies under the sanitizers take minutes
            if act is not None:
                info['act'] = act(w, env)
            wid = hex(w.id)
            if shot:
                # Captured once the viewer waits for events (its picture is final) and shows what
                # the run's probes look for.
                info['shot'] = idle_shot(w, proc.pid, shot, env, ready, what)
            info['xwininfo'] = tool(['xwininfo', '-id', wid], env)
            info['xprop'] = tool(['xprop', '-id', wid, 'WM_NORMAL_HINTS'], env)
            out, err, info['close_requests'] = close_and_wait(d, w, proc)
            d.close()
            if info['close_requests'] > 1:
                print(f'note: {info["close_requests"]} close requests were needed')
            return info, err, proc.returncode

        # 1. Plain start: title, size, minimum, nothing on stderr, closes with 0.
        empty_png = os.path.join(a.out, f'viewer_empty{suffix}.png')
        info, err, rc = open_viewer([], probe, shot=empty_png)
        check(info is not None and info['drawn'], 'quorvia opens "Quorvia: Viewer" and draws its first frame')
        if info:
            check('Width: 1680' in info['xwininfo'] and 'Height: 940' in info['xwininfo'], 'inner size 1680 x 940')
            check('minimum size: 900 by 520' in info['xprop'], 'WM_NORMAL_HINTS minimum 900 by 520')
            check(info.get('shot'), 'screenshot of the empty viewer written')
        check(err == '', f'nothing on standard error (got {err!r})')
        check(rc == 0, f'WM_DELETE_WINDOW closes it with exit 0 (got {rc})')
        # Sent once the viewer waits for events: the first request closes it, as a person expects.
        check(info is not None and info['close_requests'] == 1,
              f'one close request ends the idle viewer (needed {info and info["close_requests"]})')

        if not only:  # the backend fallbacks, F9 and the start paths: once, on the default backend
            # 2. Vulkan broken: exactly two lines, then the OpenGL window.
            env = dict(base, WGPU_BACKEND='vulkan', VK_ICD_FILENAMES='/nonexistent')
            info, err, rc = open_viewer([], env)
            lines = err.splitlines()
            check(info is not None and rc == 0, 'broken Vulkan falls back to an OpenGL window that closes with 0')
            check(len(lines) == 2 and lines[0].startswith('quorvia: Vulkan failed: ')
                  and lines[1] == 'quorvia: Vulkan did not work, trying OpenGL', f'two fallback lines (got {lines!r})')

            # 3. Nothing works: OpenGL too old, or no display at all.
            final = ('quorvia: no graphics backend on this machine could open a window. Set WGPU_BACKEND=dx12 (or '
                     'vulkan, or opengl) to force one, or choose it under Settings > Graphics backend after the '
                     'program starts.')
            no_display = dict(base)
            no_display.pop('DISPLAY')
            no_display.pop('WAYLAND_DISPLAY', None)
            for name, e in (('old OpenGL', dict(env, MESA_GL_VERSION_OVERRIDE='3.0')), ('no DISPLAY', no_display)):
                r = run([a.viewer], e)
                lines = r.stderr.splitlines()
                failed = [l for l in lines if re.match(r'^quorvia: \S+ failed: ', l)]
                trying = [l for l in lines if ' did not work, trying ' in l]
                check(r.returncode == 1, f'{name}: exit status 1 (got {r.returncode})')
                check(len(failed) == 3 and len(trying) == 2 and final in lines,
                      f'{name}: three failure lines, two trying lines and the final line (got {lines!r})')

        # 4. The phantom's CT through the loading job: session_a holds its canonical path, and the
        # data-tree strip appears at the left edge.
        canon = os.path.realpath(phantom)
        loaded_png = os.path.join(a.out, f'viewer_phantom{suffix}.png')
        info, err, rc = open_viewer([phantom_ct], probe, shot=loaded_png, until=strip_drawn,
                                    ready=lambda png: centres_grey(png, base), what='the three pane centres at 100 HU')
        check(info is not None and info.get('until'), 'the frame shows the loaded phantom (the data-tree strip)')
        check(settings_value(base['XDG_CONFIG_HOME'], 'session_a') == os.path.realpath(phantom_ct),
              'session_a is the phantom\'s canonical path')
        check(err == '' and rc == 0, f'phantom run: clean stderr and exit 0 (got {rc}, {err!r})')
        if info and info.get('shot') and os.path.exists(empty_png):
            # Probes: the central area's fill (10, 10, 10) in the middle of the window; the strip
            # (x 0..22) below the menu and tool bars holds the panel fill, not the central fill.
            mid = pixel(loaded_png, 1200, 600, base)
            strip = pixel(loaded_png, 11, 600, base)
            before = pixel(empty_png, 11, 600, base)
            check(mid != (10, 10, 10), f'the central area shows panes, not its bare fill (got {mid})')
            check(before == (10, 10, 10), f'no strip before a study is loaded (got {before})')
            check(strip != (10, 10, 10), f'the data-tree strip is drawn once the phantom is loaded (got {strip})')
            # The pane centres lie in the phantom's target sphere (100 HU): under the 40/400 window
            # (100 + 160) × 255 / 400 truncates to 165 in all three planes.
            found = pane_centres(loaded_png, base)
            check(found is not None, 'three panes found by their black fill')
            centres, (px0, py0, pw, ph) = found if found else ([], (0, 0, 0, 0))
            for name, (x, y) in zip(('axial', 'sagittal', 'coronal'), centres):
                got = pixel(loaded_png, x, y, base)
                check(got == (165, 165, 165), f'{name} pane centre ({x}, {y}) shows 100 HU as 165 (got {got})')
            if found:
                # The axial crosshair: the cursor (48, 48, 20) of the 96 × 96 × 40 phantom at 2 mm
                # lies half a voxel (1 mm) right of and below the image centre, which is the pane
                # centre; the scale fits 192 mm into 97 % of the limiting pane side.
                scale = 0.97 * min(pw / 192.0, ph / 192.0)
                cx, cy = px0 + pw / 2.0, py0 + ph / 2.0
                lx, ly = cx + scale, cy + scale
                col = png_line(loaded_png, int(lx) - 3, int(cy - 40), 7, 1, base)
                row = png_line(loaded_png, int(cx - 40), int(ly) - 3, 1, 7, base)
                hit_x = [int(lx) - 3 + i for i, p in enumerate(col) if greenish(p)]
                hit_y = [int(ly) - 3 + i for i, p in enumerate(row) if greenish(p)]
                check(bool(hit_x) and all(abs(x + 0.5 - lx) <= 1.5 for x in hit_x),
                      f'axial crosshair column at x {lx:.1f} (green pixels at {hit_x})')
                check(bool(hit_y) and all(abs(y + 0.5 - ly) <= 1.5 for y in hit_y),
                      f'axial crosshair row at y {ly:.1f} (green pixels at {hit_y})')

        if not only:  # the backend fallbacks, F9 and the start paths: once, on the default backend
            # 4b. F9 through the window's own key events hides the data tree and shows it again: a
            # pixel inside the tree panel (right of the strip) takes the central area's content while
            # the tree is hidden and its panel fill once it is back.
            def press_f9_twice(w, env):
                probe = (150, 600)
                shown = window_pixel(w, *probe)
                keys = ['xdotool', 'windowfocus', '--sync', str(w.id), 'key', '--clearmodifiers', 'F9']

                def changed():
                    px = window_pixel(w, *probe)
                    return px is not None and px != shown

                r = run(keys, env)
                hidden = r.returncode == 0 and wait_for(changed, 20)
                hidden_px = window_pixel(w, *probe)
                r2 = run(keys, env)
                back = r2.returncode == 0 and wait_for(lambda: window_pixel(w, *probe) == shown, 20)
                return {'shown': shown, 'hidden': hidden, 'hidden_px': hidden_px, 'back': back,
                        'xdotool': (r.returncode, r.stderr, r2.returncode, r2.stderr)}

            if shutil.which('xdotool') is None:
                check(False, 'xdotool is installed (scripts/deps.sh)')
            else:
                info, err, rc = open_viewer([phantom], base, until=strip_drawn, act=press_f9_twice)
                f9 = info.get('act') if info else None
                check(f9 is not None and f9['shown'] is not None, 'the data tree is shown before F9')
                check(f9 is not None and f9['hidden'], f'xdotool key F9 hides the data tree ({f9})')
                check(f9 is not None and f9['back'], f'a second F9 shows it again ({f9})')
                check(err == '' and rc == 0, f'F9 run: clean stderr and exit 0 (got {rc}, {err!r})')

        # 4c. The phantom with its structures, dose and plan: the axial view's target outline (red)
        # on the row through the pane centre lies within a pixel of the projected contour, a circle
        # of sqrt(625 - 1) mm about the image centre on slice 20 (z = 1 mm); the dose wash tints the
        # grey at the target's edge.
        over_png = os.path.join(a.out, f'viewer_overlays{suffix}.png')
        info, err, rc = open_viewer([phantom], probe, shot=over_png, until=strip_drawn,
                                    ready=lambda png: all(ok for _, ok, _ in outline_probes(png, base)),
                                    what='the target outline on both sides')
        check(info is not None and info.get('shot') and rc == 0 and err == '',
              f'phantom with overlays: screenshot, clean stderr and exit 0 (got {rc}, {err!r})')
        found = pane_centres(over_png, base) if info and info.get('shot') else None
        check(found is not None, 'overlay run: three panes found by their black fill')
        if found:
            for what, ok, _ in outline_probes(over_png, base):
                check(ok, what)

        if not only:  # the backend fallbacks, F9 and the start paths: once, on the default backend
            # 5. Two paths: B loads after A; the session keys name both.
            canon2 = os.path.realpath(phantom2)
            info, err, rc = open_viewer([phantom, phantom2], base, shot=os.path.join(a.out, 'viewer_two.png'),
                                        until=lambda w: settings_value(base['XDG_CONFIG_HOME'], 'session_b') == canon2)
            check(info is not None and info.get('until'), 'quorvia P1 P2 loads the second path into B')
            check(settings_value(base['XDG_CONFIG_HOME'], 'session_a') == canon, 'and the first into A')
            check(rc == 0, f'two-path run exits 0 (got {rc})')

            # 6. Closed at its first frame, while the load may still run: a clean exit all the same.
            proc = subprocess.Popen([a.viewer, phantom, phantom2], env=base, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True)
            d, w = find_window(disp, 'Quorvia: Viewer', proc.pid)
            if w is not None:
                out, err, sent = close_and_wait(d, w, proc)
                d.close()
                if sent > 1:
                    print(f'note: {sent} close requests were needed')
            else:
                proc.kill()
                out, err = proc.communicate()
            check(w is not None and proc.returncode == 0 and err == '',
                  f'closing during a load exits 0 with nothing on stderr (got {proc.returncode}, {err!r})')
    if failures:
        print(f'{len(failures)} check(s) failed', file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
