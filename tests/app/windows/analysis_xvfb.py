#!/usr/bin/env python3
"""The DRR, Structure details and Structure comparison windows on a real display, under Xvfb with
Mesa: a `qrv-ui --display` script renders the phantom's DRR with both projectors at gantry 0 and
again from the plan's G090 beam (shown inverted, then not), then opens the two structure tables.
Each window is an X window of its own with its title; screenshots of it are written for a person
to look at. Each picture must hold more than a handful of colours (a blank or failed capture fails
the test), the two DRR pictures must differ (the second render shows another projection), and the
tile centre (phantom) is darker than a corner (air) when inverted, brighter when not.

usage: analysis_xvfb.py [--backend opengl|vulkan] --ui QRV_UI --dev QRV_DEV --out FOLDER"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from gui_xvfb import (check, exit_with_checks, find_prefix, finish, gate_line, script_run, Session,  # noqa: E402
                      shoot_until, tool)


def colours(png, env):
    return int(tool(['identify', '-format', '%k', png], env).strip())


def differ(a, b, env):
    """The number of differing pixels of two pictures (compare prints it on standard error)."""
    r = subprocess.run(['compare', '-metric', 'AE', a, b, 'null:'], env=env, capture_output=True, text=True,
                       timeout=60)
    try:
        return float(r.stderr.split()[0])
    except (IndexError, ValueError):
        return -1.0


def grey(png, x, y, env):
    """The red level (0-255) of one pixel of a picture."""
    return int(tool(['convert', png, '-crop', f'1x1+{x}+{y}', '-format', '%[fx:int(255*r+0.5)]', 'info:'],
                    env).strip())


def tile_top(png, env):
    """The top edge of the first tile of an inverted picture: the first white pixel met going down
    column 30 below the forms (air, inverted, is white); None when there is none."""
    for y in range(500, 1000, 2):
        if grey(png, 30, y, env) == 255:
            return y
    return None


def tile_probe(png, env, top=None):
    """(centre, corner) grey levels of the first tile, whose top edge is `top` or, for an inverted
    picture, found by tile_top."""
    if top is None:
        top = tile_top(png, env)
    if top is None:
        return None
    size = (720 - 16) // 2 - 8
    return grey(png, 8 + size // 2, top + size // 2, env), grey(png, 12, top + 4, env)


def main():
    with Session('analysis', ('import', 'identify', 'compare', 'convert', 'xdotool')) as s:
        a, disp, tmp, env = s.args, s.disp, s.tmp, s.env
        phantom = os.path.join(tmp, 'phantom')
        tool([a.dev, 'gen-test-data', phantom], env)
        go = [os.path.join(tmp, f'go{i}') for i in range(6)]
        # One window at a time: the X windows open at the same place and would cover each other.
        proc = script_run(a.ui, [f'start {phantom}', 'settle', 'open drr', 'drr render', 'drr-wait', 'frame 10',
                                 f'wait-file {go[0]}', 'drr beam 1', 'drr render', 'drr-wait', 'frame 10',
                                 f'wait-file {go[1]}', 'drr set invert off', 'frame 10', f'wait-file {go[2]}',
                                 'drr set invert on', 'drr add', 'drr close', 'planar A last', 'frame 10',
                                 f'wait-file {go[3]}', 'open structure-details', 'frame 10',
                                 f'wait-file {go[4]}', 'open compare', 'compare pick 1 A 1', 'compare pick 2 A 1',
                                 'compare run', 'frame 10', f'wait-file {go[5]}', 'quit'], env, tmp)
        shots = {}
        tops = {}
        steps = (('Quorvia: DRR - workspace A', 'drr_g000'), ('Quorvia: DRR - workspace A', 'drr_g090'),
                 ('Quorvia: DRR - workspace A', 'drr_g090_plain'),
                 ('Quorvia: A: DRR Ray-cast · G 90° C 0°', 'filed_drr'),
                 ('Quorvia: Structure details', 'structure_details'),
                 ('Quorvia: Structure comparison', 'structure_comparison'))
        for i, (prefix, name) in enumerate(steps):
            d, w = find_prefix(disp, prefix, timeout=300.0)
            check(w is not None, f'an X window titled "{prefix}"')
            if w is not None:
                # The render and the first frames may take a while (sanitizer builds, a busy
                # machine): capture until the window shows more than a blank fill, or two minutes.
                png = os.path.join(a.out, f'analysis_{name}_{a.backend}.png')
                if name.startswith('drr'):
                    # Tall enough for the tiles below the forms.
                    tool(['sh', '-c', f'xdotool windowsize {hex(w.id)} 720 1040 && echo ok'], env)
                # The script has run the step up to its gate: the render is done and drawn.
                proc.ui.reached(gate_line(proc, go[i]), f'the gate after {name}')

                def ready(png):
                    # A DRR window is captured once it has been drawn at its new size with the
                    # tiles below the forms, not in a frame drawn before the resize reached it.
                    if colours(png, env) <= 8:
                        return False
                    if not name.startswith('drr'):
                        return True
                    if name == 'drr_g090_plain':
                        # Not inverted: the air is dark now, so the tile is where the inverted one was.
                        probe = tile_probe(png, env, tops.get('drr_g090'))
                        return probe is not None and probe[0] > probe[1]
                    top = tile_top(png, env)
                    if top is not None:
                        tops[name] = top
                    return top is not None

                shot = shoot_until(w.id, png, env, ready, f'the {name} window drawn')
                check(shot, f'a screenshot of {name}')
                shots[name] = png
                d.close()
            open(go[i], 'w').write('go\n')
        out, err = finish(proc, timeout=300)
        check(proc.returncode == 0, f'the script ran to its end ({err.strip()})')
        for name, png in shots.items():
            if os.path.exists(png):
                n = colours(png, env)
                check(n > 8, f'the {name} picture is drawn ({n} colours)')
        for name in ('drr_g000', 'drr_g090'):
            if name in shots and os.path.exists(shots[name]):
                probe = tile_probe(shots[name], env)
                check(probe is not None and probe[0] < probe[1],
                      f'{name}: inverted, the phantom in the tile centre is darker than the air in a corner {probe}')
        if 'drr_g090_plain' in shots and os.path.exists(shots['drr_g090_plain']):
            probe = tile_probe(shots['drr_g090_plain'], env, tops.get('drr_g090'))
            check(probe is not None and probe[0] > probe[1],
                  f'invert off: the phantom in the tile centre is brighter than the air in a corner {probe}')
        if 'drr_g000' in shots and 'drr_g090' in shots:
            n = differ(shots['drr_g000'], shots['drr_g090'], env)
            check(n > 1000, f'the gantry 90 picture differs from the gantry 0 one ({n} pixels)')
    exit_with_checks()


if __name__ == '__main__':
    main()
