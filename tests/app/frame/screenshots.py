#!/usr/bin/env python3
"""Remakes the pictures of docs/images from the phantom, in the real viewer window under Xvfb with
Mesa: the loaded study with its dose and structures, the structure editor beside it, the DVH
window of its three structures, and the motion results of the ten-phase 4D phantom's target. The
main window's pictures are the viewer's own read-back of a frame, the tool windows' are taken from
the X server once two captures agree (no window manager, no desktop); all are written as PNG.

usage: screenshots.py --ui QRV_UI --dev QRV_DEV --out FOLDER (docs/images)"""
import os
import sys


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from gui_xvfb import (check, exit_with_checks, find_prefix, finish, run, script_run, Session, shoot_until,  # noqa: E402
                      tool, viewer_window)


def agreeing():
    """A test for shoot_until that holds once two captures in a row are the same bytes."""
    last = {}

    def settled(png):
        with open(png, 'rb') as f:
            data = f.read()
        same, last['data'] = last.get('data') == data, data
        return same

    return settled


def main():
    with Session('screenshots', ('xdotool', 'convert', 'import')) as s:
        a, disp, tmp, env = s.args, s.disp, s.tmp, s.env
        phantom = os.path.join(tmp, 'phantom')
        tool([a.dev, 'gen-test-data', phantom], env)
        go = os.path.join(tmp, 'go')
        shots = {name: os.path.join(tmp, f'{name}.ppm') for name in ('viewer_phantom', 'structure_editor', 'dvh')}
        lines = ['start ' + phantom, 'settle', f'wait-file {go}', 'frame 30', f'shot {shots["viewer_phantom"]}',
                 'modules-open editor', 'edit-roi A 1', 'frame 40', f'shot {shots["structure_editor"]}',
                 'modules-open', 'frame 10', 'dvh open A BODY TARGET CORD', 'dvh-wait', 'frame 40',
                 f'wait-file {go}.dvh', 'quit']
        proc = script_run(a.ui, lines, env, tmp)
        d, w = viewer_window(disp, 'Quorvia', proc, [go])
        tool(['sh', '-c', f'xdotool windowsize {w.id} 1600 900 && echo ok'], env)
        open(go, 'w').close()
        # The DVH window is an X window of its own: taken from the X server once it is drawn.
        dd, dvh = find_prefix(disp, 'Quorvia: Dose-volume histograms', timeout=120.0)
        check(dvh is not None, 'the DVH window is up')
        if dvh is not None:
            # Captured once two captures in a row agree: the window has drawn its plot and settled.
            shoot_until(dvh.id, shots['dvh'], env, agreeing(), 'the DVH window drawn and settled')
            dd.close()
        open(go + '.dvh', 'w').close()
        out, err = finish(proc, timeout=300)
        check(proc.returncode == 0, f'the script ran to its end ({err.strip()[-300:]})')

        # The motion results of the 4D phantom: the target's rigid motion over the ten phases, fitted
        # on the target and its margin (the window's local rigid start value): a whole-image rigid fit
        # follows the still body and rightly shows no motion of the target.
        fourd = os.path.join(tmp, '4d')
        tool([a.dev, 'gen-test-data', '--4d', '10', fourd], env)
        shots['motion_results'] = os.path.join(tmp, 'motion_results.ppm')
        # The registration at the window's own settings, so the picture shows what a user's run gives.
        lines = ['start ' + fourd, 'settle', 'motion group-menu A 0', 'frame 3', 'motion tick every-phase 2 on',
                 'motion set deformable off', 'motion analyse', 'motion-wait',
                 'frame 10', f'wait-file {go}.motion', 'quit']
        proc = script_run(a.ui, lines, env, tmp)
        dm, motion = find_prefix(disp, 'Quorvia: Structure motion results', timeout=300.0)
        check(motion is not None, 'the motion results window is up')
        if motion is not None:
            shoot_until(motion.id, shots['motion_results'], env, agreeing(), 'the motion results drawn and settled')
            dm.close()
        open(go + '.motion', 'w').close()
        out, err = finish(proc, timeout=300)
        check(proc.returncode == 0, f'the motion script ran to its end ({err.strip()[-300:]})')
        os.makedirs(a.out, exist_ok=True)
        for name, ppm in shots.items():
            png = os.path.join(a.out, f'{name}.png')
            ok = os.path.exists(ppm) and run(['convert', ppm, png], env).returncode == 0
            check(ok, f'{png} written')
        d.close()
    exit_with_checks()


if __name__ == '__main__':
    main()
