#!/usr/bin/env python3
"""A gap plane's value on a real display, under Xvfb with Mesa: a CT written by pydicom with four
4 × 4 slices at z 0, 3, 6 and 15 mm (so planes 3 and 4 of its 3 mm grid hold no slice) is opened
in the viewer at 900 × 520; a click in the sagittal pane a little above its middle puts the
crosshair on a gap plane, and the status bar reads "gap: no slice" there, whole; a click near its
foot reads a measured value in HU (the `texts` of the `layout` line of a `qrv-ui --display`
script, read after each click).

usage: gap_plane_xvfb.py [--backend opengl|vulkan] --ui QRV_UI --dev QRV_DEV --out FOLDER"""
import os
import sys

import numpy as np
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from gui_xvfb import check, click, exit_with_checks, finish, next_json, script_run, Session, tool, viewer_window  # noqa: E402

CT_IMAGE = '1.2.840.10008.5.1.4.1.1.2'


def write_series(folder):
    os.makedirs(folder, exist_ok=True)
    series, study, frame = generate_uid(), generate_uid(), generate_uid()
    for n, z in enumerate((0.0, 3.0, 6.0, 15.0)):
        meta = FileMetaDataset()
        meta.MediaStorageSOPClassUID = CT_IMAGE
        meta.MediaStorageSOPInstanceUID = generate_uid()
        meta.TransferSyntaxUID = ExplicitVRLittleEndian
        ds = Dataset()
        ds.file_meta = meta
        ds.SOPClassUID = CT_IMAGE
        ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
        ds.Modality = 'CT'
        ds.PatientName = 'Gap^Test'
        ds.PatientID = 'GAP-1'
        ds.StudyInstanceUID, ds.SeriesInstanceUID, ds.FrameOfReferenceUID = study, series, frame
        ds.InstanceNumber = n + 1
        ds.ImagePositionPatient = [0.0, 0.0, z]
        ds.ImageOrientationPatient = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0]
        ds.PixelSpacing = [0.75, 0.75]
        ds.SliceThickness = 3.0
        ds.Rows = ds.Columns = 4
        ds.SamplesPerPixel = 1
        ds.PhotometricInterpretation = 'MONOCHROME2'
        ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 16, 15, 1
        ds.RescaleIntercept, ds.RescaleSlope = -1024, 1
        ds.PixelData = np.full((4, 4), 1024 + 100 * n + 10, dtype='<i2').tobytes()
        ds.is_little_endian, ds.is_implicit_VR = True, False
        ds.save_as(os.path.join(folder, f'ct{n}.dcm'), write_like_original=False)


def main():
    with Session('gap', ('xdotool', 'import')) as s:
        a, disp, tmp, env = s.args, s.disp, s.tmp, s.env
        folder = os.path.join(tmp, 'gap_ct')
        write_series(folder)
        go = [os.path.join(tmp, f'go{i}') for i in range(3)]
        lines = ['start ' + folder, 'settle', 'frame 5', 'layout']
        for g in go:
            lines += [f'wait-file {g}', 'frame 10', 'layout']
        lines.append('quit')
        proc = script_run(a.ui, lines, env, tmp)
        d, w = viewer_window(disp, 'Quorvia', proc, go)
        wid = w.id
        next_json(proc)
        tool(['sh', '-c', f'xdotool windowsize {wid} 900 520 && echo ok'], env)
        open(go[0], 'w').close()
        lay = next_json(proc) or {}
        panes = sorted(lay.get('panes', []), key=lambda p: p[0])
        check(len(panes) == 3, f'three panes are drawn ({len(panes)})')
        if len(panes) == 3:
            sag = panes[1]  # axial, sagittal, coronal from the left
            cx, cy, ph = (sag[0] + sag[2]) / 2, (sag[1] + sag[3]) / 2, sag[3] - sag[1]
            # The image's six planes run from the foot to the head of the fitted pane: a twelfth of
            # its height above the middle lies on plane 3 or 4 (no slice) however the image fits.
            for i, (y, gap) in enumerate(((cy - ph / 12, True), (cy + ph / 3.5, False)), start=1):
                click(wid, (int(cx), int(y)), env)
                open(go[i], 'w').close()
                lay = next_json(proc) or {}
                value = lay.get('texts', {}).get('status/A value')
                check(value is not None, f'click {i}: the status bar shows a value')
                if value is None:
                    continue
                whole = value['shown'] == value['whole'] and value['width'] <= value['room'] + 0.5
                if gap:
                    check(value['whole'] == 'gap: no slice' and whole,
                          f'a gap plane reads as one, whole ({value["shown"]!r})')
                else:
                    check(value['whole'].endswith(' HU') and whole,
                          f'a plane with a slice reads its value in HU ({value["shown"]!r})')
        else:
            for g in go[1:]:
                open(g, 'w').close()
        finish(proc)
    exit_with_checks()


if __name__ == '__main__':
    main()
