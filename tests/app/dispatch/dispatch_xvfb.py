#!/usr/bin/env python3
"""The dispatcher's windows on a real display, under Xvfb with Mesa: a `qrv-ui --display` script
opens the generator and anonymiser windows and puts texts into the "Done" and "Error" windows; the
two tool windows are X windows of their own with their titles, and screenshots of them and of the
main window (with "Done" and "Error") are written for a person to look at. Each picture must hold
more than a handful of colours (a blank or failed capture fails the test).

usage: dispatch_xvfb.py [--backend opengl|vulkan] --ui QRV_UI --out FOLDER"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from gui_xvfb import (check, exit_with_checks, find_prefix, finish, gate_line, script_run, Session,  # noqa: E402
                      shoot_until, tool)


def colours(png, env):
    return int(tool(['identify', '-format', '%k', png], env).strip())


def main():
    with Session('dispatch', ('import', 'identify'), dev=False) as s:
        a, disp, tmp, env = s.args, s.disp, s.tmp, s.env
        # One window at a time: the X windows open at the same place and would cover each other.
        go = [os.path.join(tmp, f'go{i}') for i in range(3)]
        proc = script_run(a.ui, ['start', 'notice ✔ 47 DICOM file(s) written',
                                 'error Choose a folder with DICOM data first', 'frame 10', f'wait-file {go[0]}',
                                 'open generator', 'frame 10', f'wait-file {go[1]}', 'open anonymize', 'frame 10',
                                 f'wait-file {go[2]}', 'quit'], env, tmp)
        shots = {}
        for i, (prefix, name) in enumerate((('Quorvia: Viewer', 'messages'),
                                            ('Quorvia: Generate synthetic RT test study', 'generator'),
                                            ('Quorvia: Anonymize DICOM folder', 'anonymize'))):
            d, w = find_prefix(disp, prefix)
            check(w is not None, f'an X window titled "{prefix}"')
            if w is not None:
                # Once the script has drawn the step's frames, captured until the window shows more
                # than a blank fill (the first frames of a new X window may come late).
                png = os.path.join(a.out, f'dispatch_{name}_{a.backend}.png')
                proc.ui.reached(gate_line(proc, go[i]), f'the gate after {name}')
                shot = shoot_until(w.id, png, env, lambda p: colours(p, env) > 8, f'the {name} window drawn')
                check(shot, f'a screenshot of {name}')
                shots[name] = png
                d.close()
            open(go[i], 'w').write('go\n')
        out, err = finish(proc)
        check(proc.returncode == 0, f'the script ran to its end ({err.strip()})')
        for name, png in shots.items():
            if os.path.exists(png):
                n = colours(png, env)
                check(n > 8, f'the {name} picture is drawn ({n} colours)')
    exit_with_checks()


if __name__ == '__main__':
    main()
