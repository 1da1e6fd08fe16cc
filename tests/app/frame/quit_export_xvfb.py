#!/usr/bin/env python3
"""Quitting the real viewer while it writes an export, on a real display under Xvfb with Mesa, on
either backend: a `qrv-ui --display` script loads the phantom, opens Export DICOM, asks for the
export as its "💾 Export" button does and, in the same frame, quits as File ▸ Quit does (the `jobs`
line between them shows the export running). The program must end with either the whole export in
its folder (every one of the phantom's 43 files, the structure set among them, each read back by
pydicom, no unfinished folder left beside it) or none of it, and say on standard error which of the
two it did: exactly one of its two sentences, and the one that matches the folder. A second run
quits the same way during the export of a real CT of 134 slices and its structure set, and reads
the window back while it closes: the window stays up with "Finishing the export before closing…"
in a box inside it while the export runs, then the box says which of the two it did (the same as
standard error and the folder) before the program ends.

usage: quit_export_xvfb.py [--backend opengl|vulkan] --ui QRV_UI --dev QRV_DEV --out FOLDER"""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from gui_xvfb import check, exit_with_checks, find_prefix, finish, next_json, script_run, Session, tool  # noqa: E402

PHANTOM_FILES = 43
WHOLE = 'quorvia: Export was running when the viewer closed and was finished first: it is whole'
NONE = 'quorvia: Export had not finished when the viewer stopped waiting for it: nothing of it was kept'

READ_ALL = r'''
import pathlib, sys
import pydicom
files = [p for p in sorted(pathlib.Path(sys.argv[1]).rglob("*")) if p.is_file()]
modalities = [str(pydicom.dcmread(p).get("Modality", "")) for p in files]
print(len(files), modalities.count("RTSTRUCT"))
'''


def exported(folder):
    """Every file under the export folder, hidden ones included (an unfinished staging folder)."""
    out = []
    for root, dirs, files in os.walk(folder):
        out += [os.path.relpath(os.path.join(root, f), folder) for f in files]
    return out


def quit_run(a, disp, tmp, env, script, tag=''):
    """Starts the script (which starts an export and then quits, its `jobs` line between them) and
    checks that the window came up and that the export ran when the quit was asked for."""
    proc = script_run(a.ui, script, env, tmp)
    d, w = find_prefix(disp, 'Quorvia', timeout=300.0)
    check(w is not None, f'{tag}the viewer window is up')
    if d is not None:
        d.close()
    running = next_json(proc) or {}
    check('Export' in running.get('jobs', []), f'{tag}the export runs when the viewer is asked to quit ({running})')
    return proc


def closing_box(lay):
    """The lines of the closing window in a `layout` line (spaces are not drawn), and whether the
    box lies inside the program's window; None when the frame drew no such window."""
    for b in lay.get('text_room', {}).get('boxes', []):
        if b.get('window') == 'Closing':
            return ''.join(b.get('lines', [])), b.get('inside')
    return None


def closing_shown(a, disp, tmp, env):
    """Quits during a long export and reads the window while it closes."""
    real = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', '..', 'shared', 'data', 'real',
                        'mirp-lung1')
    study = os.path.join(tmp, 'lung')
    shutil.copytree(os.path.join(real, 'image'), os.path.join(study, 'image'))
    shutil.copytree(os.path.join(real, 'mask_rtstruct'), os.path.join(study, 'rtstruct'))
    out = os.path.join(tmp, 'long export')
    script = [f'start {study}', 'settle', 'open export', 'frame 5', f'export-folder {out}', 'export-start', 'jobs',
              'menu-quit']
    # The window read back every few frames while it closes; it ends the run itself.
    for _ in range(3000):
        script += ['frame 3', 'layout']
    proc = quit_run(a, disp, tmp, env, script, 'long export: ')
    seen = []  # the closing window's text in each frame read back
    inside = True
    while True:
        lay = next_json(proc)
        if lay is None:
            break
        box = closing_box(lay)
        if box is not None:
            seen.append(box[0])
            inside = inside and bool(box[1])
    stdout, err = finish(proc, timeout=600)
    check(proc.returncode == 0, f'long export: the viewer ended by itself ({proc.returncode}: {err.strip()[-300:]})')
    finishing = [k for k, t in enumerate(seen) if 'Finishingtheexportbeforeclosing\u2026' in t]
    outcome = [k for k, t in enumerate(seen) if 'itiswhole' in t or 'nothingofitwaskept' in t]
    check(bool(finishing), f'long export: the window shows the finishing line while the export runs ({seen[:2]})')
    check(bool(outcome) and (not finishing or outcome[0] > finishing[-1]),
          f'long export: then it says which before it closes ({seen[-1:] if seen else seen})')
    check(inside, 'long export: the closing window lies inside the program\'s window')
    said = [line for line in err.splitlines() if line in (WHOLE, NONE)]
    check(len(said) == 1, f'long export: standard error says it once ({said})')
    if outcome and said:
        whole = 'itiswhole' in seen[outcome[0]]
        check(whole == (said == [WHOLE]), f'long export: the window and standard error say the same ({said})')
        files = exported(out) if os.path.isdir(out) else []
        check(bool(files) == whole and (not whole or len(files) == 135),
              f'long export: the folder holds the whole export or nothing ({len(files)} files)')


def main():
    with Session('quit-export') as s:
        a, disp, tmp, env = s.args, s.disp, s.tmp, s.env
        closing_shown(a, disp, tmp, env)
        phantom = os.path.join(tmp, 'phantom')
        tool([a.dev, 'gen-test-data', phantom], env)
        parent = os.path.join(tmp, 'exports')
        os.makedirs(parent)
        out = os.path.join(parent, 'quit during export')
        proc = quit_run(a, disp, tmp, env, [f'start {phantom}', 'settle', 'open export', 'frame 5',
                                            f'export-folder {out}', 'export-start', 'jobs', 'menu-quit', 'frame 10000'])
        stdout, err = finish(proc, timeout=600)
        check(proc.returncode == 0, f'the viewer ended by itself after the quit ({proc.returncode}: {err.strip()[-300:]})')
        said = [line for line in err.splitlines() if line in (WHOLE, NONE)]
        check(len(said) == 1, f'the viewer says once whether the export is whole or none of it was kept ({said})')
        files = exported(out) if os.path.isdir(out) else []
        beside = [f for f in os.listdir(parent) if f != os.path.basename(out)]
        if said == [WHOLE]:
            check(len(files) == PHANTOM_FILES, f'the whole export is in its folder ({len(files)} of {PHANTOM_FILES})')
            check(not beside and not any(f.startswith('.') or '/.' in f for f in files),
                  f'no unfinished folder or file is left ({beside}, hidden: {[f for f in files if "/." in f]})')
            r = subprocess.run(['/usr/bin/python3', '-c', READ_ALL, out], env=env, capture_output=True, text=True)
            check(r.returncode == 0, f'pydicom reads every exported file ({r.stderr.strip()[-300:]})')
            if r.returncode == 0:
                n, rtstruct = (int(v) for v in r.stdout.split())
                check(n == PHANTOM_FILES and rtstruct == 1,
                      f'pydicom reads the {PHANTOM_FILES} files, the structure set among them ({n}, {rtstruct})')
        elif said == [NONE]:
            check(not files, f'nothing of the export is in its folder ({files[:5]})')
    exit_with_checks()


if __name__ == '__main__':
    main()
