#!/usr/bin/env python3
"""The motion windows on a real display, under Xvfb with Mesa: a `qrv-ui --display` script writes
nothing by hand but picks "📈 Motion / ITV analysis" from the data tree's menu of the generated
4D CT's group, ticks TARGET (on every phase), runs a quick rigid analysis and lets it finish, which
opens the results window. The script prints where the chart put every point; each point that no
later series covers must show its series' palette colour in the window's pixels. A screenshot of
the results window is written for a person to look at.

Then a run is started by a real click while the viewer waits for input as an interactive run
does: the pointer is put on the button in scripted frames and the button clicked once the viewer
idles, and nothing moves after. The run must run to its end and open its results window with no
further input (a viewer that draws only on input sits on the frame of the click).

usage: motion_xvfb.py [--backend opengl|vulkan] --ui QRV_UI --dev QRV_DEV --out FOLDER"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'dvh'))
from gui_xvfb import (_xdo, centre, check, close_and_wait, exit_with_checks, find_prefix, finish, gate_line,  # noqa: E402
                      move, next_json, open_gate, script_run, Session, shoot_until, tool)
from analysis_xvfb import colours  # noqa: E402
from dvh_xvfb import near  # noqa: E402

TITLE = 'Quorvia: Structure motion results - workspace A'
MOTION_TITLE = 'Quorvia: Structure motion - workspace A'


def probe_points(state):
    """(x, y, colour) of every chart point that no point of a later-drawn series lies near."""
    pts = state.get('points', [])
    series = state.get('series', [])
    out = []
    for p in pts:
        covered = any(q['series'] > p['series'] and abs(q['x'] - p['x']) < 6 and abs(q['y'] - p['y']) < 6
                      for q in pts)
        if not covered and p['series'] < len(series):
            out.append((p['x'], p['y'], series[p['series']]['colour']))
    return out


def clicked_run(s, fourd):
    """A run started by a click whose release the viewer takes while it waits for input; no input
    follows. Its results window must open all the same; the viewer's window is then closed."""
    a, disp, tmp, env = s.args, s.disp, s.tmp, s.env
    go = os.path.join(tmp, 'go_clicked')
    proc = script_run(a.ui, [f'start {fourd}', 'settle', 'motion group-menu A 0', 'frame 3',
                             'motion tick every-phase 2 on', 'motion set local-rigid off', 'motion set deformable off',
                             'motion set levels 1', 'motion set iterations 50', 'motion set samples 500', 'frame 3',
                             'motion print', f'wait-file {go}', 'idle 3600', 'quit'], env, tmp)
    shown = next_json(proc) or {}
    rect = shown.get('analyse')
    check(rect is not None, f'the Structure motion window shows its Analyse button ({shown})')
    d, w = find_prefix(disp, MOTION_TITLE, timeout=300.0)
    check(w is not None, f'an X window titled "{MOTION_TITLE}"')
    if rect is None or w is None:
        open(go, 'w').close()
        finish(proc, timeout=10)
        return
    wid = hex(w.id)
    move(wid, centre(rect), env, main=False)
    open_gate(proc, go)
    # The click goes in once the script is in its idle line: the viewer then waits as an
    # interactive one does, and only this click wakes it; its press and release are taken in two
    # frames, the run starting in the second.
    proc.ui.reached(gate_line(proc, go) + 1, 'the idle wait')
    _xdo('click 1', env)
    dr, wr = find_prefix(disp, TITLE, timeout=600.0)
    check(wr is not None, 'the run started by a click opens its results window with no further input')
    if dr is not None:
        dr.close()
    dm, wm = find_prefix(disp, 'Quorvia: Viewer')
    check(wm is not None, 'the viewer window is up')
    if wm is None:
        finish(proc, timeout=10)
    else:
        _, err, sent = close_and_wait(dm, wm, proc, timeout=120.0)
        dm.close()
        check(proc.returncode == 0,
              f"the clicked run's script ends when its window is closed ({sent} request(s); {err.strip()[-300:]})")
    d.close()


def main():
    with Session('motion', ('import', 'identify', 'convert')) as s:
        a, disp, tmp, env = s.args, s.disp, s.tmp, s.env
        fourd = os.path.join(tmp, '4d')
        tool([a.dev, 'gen-test-data', '--4d', '10', fourd], env)
        go = os.path.join(tmp, 'go')
        # The groups on every phase are BODY, CORD and TARGET, in that order.
        proc = script_run(a.ui, [f'start {fourd}', 'settle', 'motion group-menu A 0', 'frame 3', 'motion print',
                                 'motion tick every-phase 2 on', 'motion set local-rigid off',
                                 'motion set deformable off', 'motion set levels 1', 'motion set iterations 50',
                                 'motion set samples 500', 'motion analyse', 'motion-wait', 'frame 10',
                                 'motion print', f'wait-file {go}', 'quit'], env, tmp)
        opened = next_json(proc)
        check(opened is not None and opened.get('open') and len(opened.get('phases', [])) == 10,
              f'the group menu opened the Structure motion window on the 10 phases ({opened})')
        done = next_json(proc)
        check(done is not None and len(done.get('runs', [])) == 1 and done.get('results_open'),
              f'the run finished and opened the results window ({done and done.get("message")})')
        labels = [s['label'] for s in (done or {}).get('series', [])]
        check(any(lbl.startswith('TARGET') for lbl in labels), f'the chart shows TARGET ({labels})')
        probes = probe_points(done or {})
        check(len(probes) >= 5, f'at least five chart points to probe ({len(probes)})')
        d, w = find_prefix(disp, TITLE, timeout=300.0)
        check(w is not None, f'an X window titled "{TITLE}"')
        if w is not None:
            png = os.path.join(a.out, f'motion_results_{a.backend}.png')
            ox, oy = done.get('origin', [0, 0]) if done else (0, 0)
            # Captured until every probed point shows its colour (the first frames of a new X
            # window may come late on a busy machine).
            bad = probes

            def ready(p):
                nonlocal bad
                if colours(p, env) <= 8:
                    return False
                bad = [(x, y, c, near(p, round(x - ox), round(y - oy), c, env, reach=1)[1]) for x, y, c in probes
                       if not near(p, round(x - ox), round(y - oy), c, env, reach=1)[0]]
                return not bad

            shot = shoot_until(w.id, png, env, ready, 'every probed chart point in its colour')
            check(shot, 'a screenshot of the results window')
            if shot:
                n = colours(png, env)
                check(n > 8, f'the results picture is drawn ({n} colours)')
                check(not bad, f'every probed chart point shows its palette colour (wrong: {bad[:3]})')
            d.close()
        open(go, 'w').write('go\n')
        out, err = finish(proc, timeout=300)
        check(proc.returncode == 0, f'the script ran to its end ({err.strip()})')
        clicked_run(s, fourd)
    exit_with_checks()


if __name__ == '__main__':
    main()
