#!/usr/bin/env python3
"""The real unsigned 32-bit dose with six voxels at 2^31 - 1 (a signed writer's saturation, set here
with pydicom) on a real display, under Xvfb with Mesa: a `qrv-ui --display` script opens it, and
the status bar's dose at the cursor reads as a share of the real dose's maximum (the reference
dose), not of the saturated value (which would read 0 %).

usage: saturated_dose_xvfb.py [--backend opengl|vulkan] --ui QRV_UI --dev QRV_DEV --real FOLDER --out FOLDER"""
import os
import re
import sys

import numpy as np
import pydicom

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from gui_xvfb import check, exit_with_checks, finish, next_json, script_run, Session  # noqa: E402

VOXELS = (3, 77, 310, 640, 901, 1402)


def saturated(real, out):
    """Writes the real dose with VOXELS at 2^31 - 1; its real maximum (pixels × scaling)."""
    d = pydicom.dcmread(real)
    assert d.BitsAllocated == 32 and d.PixelRepresentation == 0, 'the real dose is not unsigned 32-bit'
    a = d.pixel_array.astype(np.uint32)
    top = float(a.max()) * float(d.DoseGridScaling)
    a.flat[list(VOXELS)] = 2**31 - 1
    d.PixelData = a.tobytes()
    d.save_as(out)
    return top


def main():
    with Session('saturated_dose', (), arguments=lambda ap: ap.add_argument('--real', required=True)) as s:
        a, tmp, env = s.args, s.tmp, s.env
        folder = os.path.join(tmp, 'saturated')
        os.makedirs(folder)
        top = saturated(os.path.join(a.real, 'pydicom-rt', 'rtdose.dcm'), os.path.join(folder, 'RD_saturated.dcm'))
        proc = script_run(a.ui, [f'start {folder}', 'settle', 'frame 10', 'layout', 'quit'], env, tmp)
        lay = next_json(proc) or {}
        dose = (lay.get('texts', {}).get('status/A dose') or {}).get('whole', '')
        m = re.fullmatch(r'\s*([0-9.]+) Gy \(([0-9]+)%\)', dose)
        check(m is not None, f'the status bar reads the dose at the cursor with its share ({dose!r})')
        if m:
            value, share = float(m.group(1)), int(m.group(2))
            check(value > 0.1 * top, f'the cursor lies in the dose ({value} Gy of {top:.3f})')
            check(abs(share - 100.0 * value / top) <= 1.5,
                  f'{share} % is the share of the real maximum {top:.3f} Gy ({100.0 * value / top:.1f} %)')
        out, err = finish(proc, timeout=120)
        check(proc.returncode == 0, f'the script ran to its end ({err.strip()})')
    exit_with_checks()


if __name__ == '__main__':
    main()
