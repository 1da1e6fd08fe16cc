#!/usr/bin/python3
"""Frames with the DRR window showing both projectors' images while the black level moves every
frame, and with the Structure details window of 40 structures, under Xvfb with Mesa llvmpipe,
against the viewer's bare frame on the same 512 x 512 x 200 CT in the same run. Targets: the drag
frames <= 1.5x bare; the details' computing frame <= 1.5 s, its later frames <= 1.2x bare.

usage: analysis_llvmpipe.py BUILD_DIR     (BUILD_DIR holds bench_analysis_llvmpipe)"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from windows_llvmpipe import figures  # noqa: E402


def main():
    f = figures('bench_analysis_llvmpipe')
    print(f'bare frame, 512 x 512 x 200 CT (peer): {f["bare_frame"]:.2f} ms')
    print(f'DRR window open, repaint: {f["drr_window_repaint_frame"]:.2f} ms = '
          f'{f["drr_window_repaint_frame"] / f["bare_frame"]:.2f}x bare')
    print(f'black level dragged (two 512x512 textures per frame): {f["drr_black_drag_frame"]:.2f} ms = '
          f'{f["drr_black_drag_frame"] / f["bare_frame"]:.2f}x bare (target <= 1.5x)')
    if f.get('details_rows') != 40:
        sys.exit('the structure table does not hold the 40 structures')
    print(f'bare frame before the details window (peer): {f["bare_frame_details"]:.2f} ms')
    print(f'Structure details, the computing frame: {f["details_40_computing_frame"]:.0f} ms (target <= 1500)')
    print(f'Structure details, later frames: {f["details_later_frame"]:.2f} ms = '
          f'{f["details_later_frame"] / f["bare_frame_details"]:.2f}x bare (target <= 1.2x)')


if __name__ == '__main__':
    main()
