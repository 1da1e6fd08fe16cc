#!/usr/bin/env python3
"""The Export DICOM, patient archive and test-data windows on a real display, under Xvfb with Mesa,
on either backend: a `qrv-ui --display` script loads the 10-phase 4D CT fixture and opens the three
windows one at a time (they open at the same place and would cover each other); each is an X window
of its own with its title, and its screenshot, written for a person to look at, must hold more
than a handful of colours. The export window shows the fixture's selection tree: its picture is
checked for the tree's rows (many text lines, not an empty window).

usage: export_windows_xvfb.py [--backend opengl|vulkan] --ui QRV_UI --dev QRV_DEV --out FOLDER"""
import os
import sys

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from gui_xvfb import (check, exit_with_checks, find_prefix, finish, gate_line, script_run, Session,  # noqa: E402
                      shoot_until, tool)


def colours(png, env):
    return int(tool(['identify', '-format', '%k', png], env).strip())


def text_rows(png):
    """Rows of the picture that hold text-like detail: more than a few pixels that stand out from
    the row's most common colour."""
    a = np.asarray(Image.open(png).convert('L'), dtype=np.int32)
    count = 0
    for row in a:
        values, counts = np.unique(row, return_counts=True)
        bg = values[np.argmax(counts)]
        count += int((np.abs(row - bg) > 60).sum() > 4)
    return count


def main():
    with Session('export-windows', ('import', 'identify')) as s:
        a, disp, tmp, env = s.args, s.disp, s.tmp, s.env
        fourd = os.path.join(tmp, 'fourd')
        tool([a.dev, 'gen-test-data', '--4d', '10', fourd], env)
        windows = (('export', 'Quorvia: Export DICOM'), ('archive', 'Quorvia: PACS - patient archive'),
                   ('testdata', 'Quorvia: Download test data'))
        go = [os.path.join(tmp, f'go{i}') for i in range(len(windows))]
        lines = [f'start {fourd}', 'settle', 'frame 5']
        for (name, _), g in zip(windows, go):
            lines += [f'open {name}', 'frame 10', f'wait-file {g}']
        proc = script_run(a.ui, lines + ['quit'], env, tmp)
        shots = {}
        for i, (name, title) in enumerate(windows):
            d, w = find_prefix(disp, title, timeout=180)
            check(w is not None, f'an X window titled "{title}"')
            if w is not None:
                # Once the script has drawn the window's frames, captured until it shows more than a
                # blank fill (the first frames of a new X window may come late).
                png = os.path.join(a.out, f'window_{name}_{a.backend}.png')
                proc.ui.reached(gate_line(proc, go[i]), f'the gate after the {name} window')
                shot = shoot_until(w.id, png, env,
                                   lambda p: colours(p, env) > 8 and (name != 'export' or text_rows(p) > 150),
                                   f'the {name} window drawn')
                check(shot, f'a screenshot of the {name} window')
                shots[name] = png
                d.close()
            open(go[i], 'w').write('go\n')
        out, err = finish(proc, timeout=120)
        check(proc.returncode == 0, f'the script ran to its end ({err.strip()[-400:]})')
        for name, png in shots.items():
            if os.path.exists(png):
                n = colours(png, env)
                check(n > 8, f'the {name} window is drawn ({n} colours)')
        if 'export' in shots and os.path.exists(shots['export']):
            rows = text_rows(shots['export'])
            # Ten phases, an average and a MIP series with their objects: the open tree fills the
            # window with rows of text.
            check(rows > 150, f'the export window shows the fixture\'s tree ({rows} rows of text)')
    exit_with_checks()


if __name__ == '__main__':
    main()
