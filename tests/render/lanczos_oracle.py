#!/usr/bin/python3
"""The separable Lanczos-3 resize of an RGBA picture in float64 with numpy, as a reference for the
viewer's snapshot scaling: vertical pass first, the horizontal pass rounded and clamped to 0-255,
the result read as straight alpha. Usage: lanczos_oracle.py IN.rgba W H NW NH OUT.rgba"""
import math
import sys

import numpy as np


def kernel(x):
    x = np.asarray(x, dtype=np.float64)
    out = np.where(x == 0, 1.0, np.sinc(x) * np.sinc(x / 3.0))
    return np.where(np.abs(x) < 3.0, out, 0.0)


def matrix(src, dst):
    ratio = src / dst
    s = max(ratio, 1.0)
    m = np.zeros((dst, src))
    for o in range(dst):
        c = (o + 0.5) * ratio
        lo = int(min(max(math.floor(c - 3 * s), 0), src - 1))
        hi = int(min(max(math.ceil(c + 3 * s), lo + 1), src))
        idx = np.arange(lo, hi)
        w = kernel((idx - (c - 0.5)) / s)
        m[o, lo:hi] = w / w.sum()
    return m


def main():
    path, w, h, nw, nh, out = sys.argv[1], *map(int, sys.argv[2:6]), sys.argv[6]
    pic = np.frombuffer(open(path, "rb").read(), dtype=np.uint8).reshape(h, w, 4).astype(np.float64)
    mid = np.einsum("oh,hwc->owc", matrix(h, nh), pic)
    res = np.einsum("ow,hwc->hoc", matrix(w, nw), mid)
    res = np.clip(np.round(res), 0, 255)
    a = res[..., 3:4]
    col = np.where(a == 255, res[..., :3], np.floor((res[..., :3] * a + 127) / 255))
    col = np.where(a == 0, 0, col)
    final = np.concatenate([col, a], axis=2).astype(np.uint8)
    open(out, "wb").write(final.tobytes())
    return 0


if __name__ == "__main__":
    sys.exit(main())
