#!/usr/bin/python3
"""Viewer start-up and idle cost under Xvfb with Mesa, for each window backend (Vulkan on
lavapipe, OpenGL on llvmpipe).

1. Writes a 512x512x300 CT folder (the same slices as bench_load_study writes: a textured disc,
   2.5 mm apart, 12 bits stored) once into the temporary folder.
2. Times `qrv-dev load DIR` on it (process start included), median of three, page cache warm.
3. For each backend (WGPU_BACKEND), starts `quorvia DIR` on a fresh Xvfb and times start -> the first frame that shows the study
   (the data-tree strip at the left edge turns from the central fill to the panel fill), by
   reading that pixel of the window through the X server every 2 ms. Median of three.
4. With the study loaded and no job running, samples /proc/PID/stat over 10 s: CPU share of one core.

usage: viewer_start.py BUILD_DIR     (BUILD_DIR holds quorvia and qrv-dev)"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import pydicom
from pydicom.dataset import FileDataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid
from Xlib import X, display

# The Xvfb start and the window close of the viewer's own test.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tests', 'app', 'support'))
from gui_xvfb import close_and_wait, start_xvfb  # noqa: E402

SIZE = 512


def write_ct(folder, slices):
    os.makedirs(folder, exist_ok=True)
    yy, xx = np.mgrid[0:SIZE, 0:SIZE]
    body = (xx - SIZE // 2) ** 2 + (yy - SIZE // 2) ** 2 < 200 * 200
    for k in range(slices):
        rng = np.random.default_rng(k)
        px = np.where(body, 1000 + (xx + yy + k) % 200, 24) + rng.integers(0, 8, size=(SIZE, SIZE))
        meta = FileMetaDataset()
        meta.MediaStorageSOPClassUID = '1.2.840.10008.5.1.4.1.1.2'
        meta.MediaStorageSOPInstanceUID = generate_uid()
        meta.TransferSyntaxUID = ExplicitVRLittleEndian
        ds = FileDataset(None, {}, file_meta=meta, preamble=b'\0' * 128)
        ds.SOPClassUID = meta.MediaStorageSOPClassUID
        ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
        ds.Modality = 'CT'
        ds.PatientName = 'Bench^Phantom'
        ds.PatientID = 'BENCH'
        ds.StudyInstanceUID = '1.2.826.0.1.3680043.8.498.992'
        ds.SeriesInstanceUID = '1.2.826.0.1.3680043.8.498.990'
        ds.SeriesDescription = 'Bench CT'
        ds.SeriesNumber = 1
        ds.FrameOfReferenceUID = '1.2.826.0.1.3680043.8.498.991'
        ds.ImagePositionPatient = [-250, -250, -375.0 + 2.5 * k]
        ds.ImageOrientationPatient = [1, 0, 0, 0, 1, 0]
        ds.PixelSpacing = [0.9765625, 0.9765625]
        ds.SliceThickness = 2.5
        ds.RescaleIntercept = -1024
        ds.RescaleSlope = 1
        ds.WindowCenter = 40
        ds.WindowWidth = 400
        ds.PhotometricInterpretation = 'MONOCHROME2'
        ds.SamplesPerPixel = 1
        ds.Rows = SIZE
        ds.Columns = SIZE
        ds.BitsAllocated = 16
        ds.BitsStored = 12
        ds.HighBit = 11
        ds.PixelRepresentation = 0
        ds.PixelData = px.astype(np.uint16).tobytes()
        ds.save_as(os.path.join(folder, f'ct{k:04}.dcm'), write_like_original=False)


def find_window(d, title, timeout=60):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        for w in d.screen().root.query_tree().children:
            try:
                if w.get_wm_name() == title:
                    return w
            except Exception:
                pass
        time.sleep(0.002)
    return None


def strip_pixel(w):
    img = w.get_image(11, 600, 1, 1, X.ZPixmap, 0xffffffff)
    b, g, r = img.data[0], img.data[1], img.data[2]
    return (r, g, b)


def cpu_ticks(pid):
    with open(f'/proc/{pid}/stat') as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else 'build/release'
    viewer, dev = os.path.join(build, 'quorvia'), os.path.join(build, 'qrv-dev')
    folder = os.path.join(tempfile.gettempdir(), 'qrv-bench-viewer-300')
    if not os.path.exists(folder + '.complete'):
        print(f'writing 300 slices into {folder}', flush=True)
        write_ct(folder, 300)
        open(folder + '.complete', 'w').write('ok\n')
    for f in os.listdir(folder):  # warm the page cache
        with open(os.path.join(folder, f), 'rb') as fh:
            fh.read()

    loads = []
    for _ in range(3):
        t0 = time.perf_counter()
        subprocess.run([dev, 'load', folder], check=True, stdout=subprocess.DEVNULL)
        loads.append((time.perf_counter() - t0) * 1000)
    load_ms = statistics.median(loads)

    xvfb, disp = start_xvfb()
    tmp = tempfile.mkdtemp(prefix='qrv-bench-viewer-')
    env = dict(os.environ, DISPLAY=disp, XDG_CONFIG_HOME=os.path.join(tmp, 'cfg'),
               XDG_DATA_HOME=os.path.join(tmp, 'data'))
    env.pop('WGPU_BACKEND', None)
    d = display.Display(disp)
    results = {}
    try:
        for backend in ('vulkan', 'opengl'):
            results[backend] = measure(viewer, folder, dict(env, WGPU_BACKEND=backend), d)
    finally:
        d.close()
        xvfb.kill()
        xvfb.wait()
        shutil.rmtree(tmp, ignore_errors=True)
    print(f'qrv-dev load (median of 3, process start included): {load_ms:.0f} ms  runs {[round(x) for x in loads]}')
    for backend, (firsts, starts, idle) in results.items():
        print(f'{backend}: quorvia start -> first frame: {statistics.median(firsts):.0f} ms  '
              f'runs {[round(x) for x in firsts]}')
        print(f'{backend}: quorvia start -> frame that shows the study: {statistics.median(starts):.0f} ms  '
              f'runs {[round(x) for x in starts]}')
        print(f'{backend}: idle with the study loaded, no job: {idle:.2f} % of one core over 10 s (target < 1 %)')
    print(f'target: load + 100 ms poll + two frames ~ {load_ms + 100:.0f} ms + two frames')


def measure(viewer, folder, env, d):
    """Start -> first frame and -> study frame (median of three), and the idle share of one core."""
    starts, firsts, idle = [], [], None
    for rep in range(3):
        t0 = time.perf_counter()
        proc = subprocess.Popen([viewer, folder], env=env)
        w = find_window(d, 'Quorvia: Viewer')
        first = None
        while True:
            try:
                px = strip_pixel(w)
            except Exception:
                time.sleep(0.002)
                continue
            now = time.perf_counter()
            if first is None and px == (10, 10, 10):
                first = (now - t0) * 1000
            if px != (10, 10, 10) and px != (0, 0, 0):
                starts.append((now - t0) * 1000)
                break
            if now - t0 > 60:
                sys.exit('the study never appeared')
            time.sleep(0.002)
        firsts.append(first if first is not None else float('nan'))
        if rep == 0:
            time.sleep(1.0)
            hz = os.sysconf('SC_CLK_TCK')
            c0, t_0 = cpu_ticks(proc.pid), time.perf_counter()
            time.sleep(10.0)
            c1, t_1 = cpu_ticks(proc.pid), time.perf_counter()
            idle = 100.0 * (c1 - c0) / hz / (t_1 - t_0)
        close_and_wait(d, w, proc)
    return firsts, starts, idle


if __name__ == '__main__':
    main()
