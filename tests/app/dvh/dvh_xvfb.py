#!/usr/bin/env python3
"""The DVH window on a real display, under Xvfb with Mesa: a `qrv-ui --display` script opens the
window on the phantom's TARGET, waits for its curve and shows it cumulative, then differential.
The script prints where the plot maps TARGET's points at (0 Gy, 100 %) and at (D50, 50 %); the
window's pixels around those points must carry TARGET's colour. Screenshots of both views are
written for a person to look at, and each must hold more than a handful of colours.

usage: dvh_xvfb.py [--backend opengl|vulkan] --ui QRV_UI --dev QRV_DEV --out FOLDER"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'windows'))
from gui_xvfb import (check, exit_with_checks, find_prefix, finish, gate_line, next_json, pixel, script_run,  # noqa: E402
                      Session, shoot_until, tool)
from analysis_xvfb import colours  # noqa: E402

TITLE = 'Quorvia: Dose-volume histograms'


def near(png, x, y, rgb, env, reach=2):
    """Whether a pixel within `reach` of (x, y) is close to rgb (anti-aliased lines blend)."""
    best = None
    for dy in range(-reach, reach + 1):
        for dx in range(-reach, reach + 1):
            if x + dx < 0 or y + dy < 0:
                continue
            p = pixel(png, x + dx, y + dy, env)
            d = sum(abs(a - b) for a, b in zip(p, rgb))
            if best is None or d < best[0]:
                best = (d, p)
    return best is not None and best[0] <= 90, best


def main():
    with Session('dvh', ('import', 'identify', 'convert')) as s:
        a, disp, tmp, env = s.args, s.disp, s.tmp, s.env
        phantom = os.path.join(tmp, 'phantom')
        tool([a.dev, 'gen-test-data', phantom], env)
        go = [os.path.join(tmp, f'go{i}') for i in range(2)]
        proc = script_run(a.ui, [f'start {phantom}', 'settle', 'dvh open A TARGET', 'dvh-wait', 'frame 10',
                                 'dvh print', 'dvh probes TARGET', f'wait-file {go[0]}', 'dvh set cumulative off',
                                 'frame 10', f'wait-file {go[1]}', 'quit'], env, tmp)
        state = next_json(proc)
        check(state is not None and len(state.get('curves', [])) == 1,
              f'one curve of TARGET was computed ({state})')
        probes = next_json(proc)
        check(probes is not None and 'top' in probes, f'the plot mapped its points ({probes})')
        for i, name in enumerate(('cumulative', 'differential')):
            d, w = find_prefix(disp, TITLE, timeout=300.0)
            check(w is not None, f'an X window titled "{TITLE}"')
            if w is not None:
                png = os.path.join(a.out, f'dvh_{name}_{a.backend}.png')
                # Once the script has drawn the step's frames (up to its gate), captured until the
                # window shows more than a blank fill and, for the cumulative view, the curve at its
                # mapped start (the first frames of a new X window may come late).
                proc.ui.reached(gate_line(proc, go[i]), f'the gate after the {name} view')
                found = (False, None)

                def ready(p):
                    nonlocal found
                    if colours(p, env) <= 8:
                        return False
                    if name != 'cumulative' or not probes:
                        return True
                    ox, oy = probes['origin']
                    tx, ty = probes['top']
                    found = near(p, round(tx - ox), round(ty - oy), probes['colour'], env)
                    return found[0]

                shot = shoot_until(w.id, png, env, ready, f'the {name} curves drawn')
                check(shot, f'a screenshot of the {name} curves')
                if shot:
                    n = colours(png, env)
                    check(n > 8, f'the {name} picture is drawn ({n} colours)')
                if name == 'cumulative' and probes and shot:
                    ox, oy = probes['origin']
                    check(found[0], f'TARGET\'s colour at its mapped (0 Gy, 100 %) point {probes["top"]}: {found[1]}')
                    mx, my = probes['d50']
                    mid = near(png, round(mx - ox), round(my - oy), probes['colour'], env)
                    check(mid[0], f'TARGET\'s colour at its mapped D50 point {probes["d50"]}: {mid[1]}')
                d.close()
            open(go[i], 'w').write('go\n')
        out, err = finish(proc, timeout=300)
        check(proc.returncode == 0, f'the script ran to its end ({err.strip()})')
    exit_with_checks()


if __name__ == '__main__':
    main()
