#!/usr/bin/python3
"""Makes the organ run's label reference of tests/data/autoseg with Debian's python3-torch (CPU).

Run once by hand:

    qrv-dev gen-test-data /tmp/phantom
    /usr/bin/python3 scripts/make_autoseg_reference.py /tmp/phantom

It labels the phantom's CT with the committed fixture network (tests/data/autoseg/unet) the way
the organ run does, written out independently here in numpy and torch: the volume resampled onto
the 3 mm model grid (axes by their patient directions, corner-aligned trilinear sampling,
truncation toward zero), cut into overlapping patches (CT normalisation, zero padding, positions
at most 0.8 patch apart), each patch's logits added into whole-grid sums with the Gaussian
weights, the largest sum's class taken and mapped back onto the volume by nearest neighbour.

The result, "phantom_labels.zip", holds "labels.bin": one byte per volume voxel in the volume's
order, the label in the low seven bits and bit 7 set where the two largest sums of the model
voxel lie within 1e-4 of each other (a tie that float rounding may decide either way).

It also makes the stand-in body network (tests/data/autoseg/body: its archive as a release lays
it out, and torch's labels of the couch volume in the same form).
"""
import io
import json
import math
import os
import sys
import zipfile

import numpy as np
import pydicom
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_nn_fixtures import AUTOSEG_OUT, AsUNet, autoseg_checkpoint, autoseg_plans  # noqa: E402

TIE = 1e-4
STEP = 0.8


def load_ct(folder):
    """The phantom's planning CT (the 2 mm series) as stored values [slice][row][column]."""
    slices = []
    for root, _, names in os.walk(folder):
        for n in names:
            try:
                ds = pydicom.dcmread(os.path.join(root, n))
            except Exception:
                continue
            if ds.get("Modality") != "CT" or "PixelData" not in ds:
                continue
            slices.append(ds)
    uids = {}
    for ds in slices:
        uids.setdefault(ds.SeriesInstanceUID, []).append(ds)
    series = max(uids.values(), key=len)
    iop = np.array([float(v) for v in series[0].ImageOrientationPatient])
    row, col = iop[:3], iop[3:]
    normal = np.cross(row, col)
    series.sort(key=lambda d: float(np.dot(normal, [float(v) for v in d.ImagePositionPatient])))
    pos = [float(np.dot(normal, [float(v) for v in d.ImagePositionPatient])) for d in series]
    dz = (pos[-1] - pos[0]) / (len(pos) - 1)
    ps = [float(v) for v in series[0].PixelSpacing]
    vol = np.stack([d.pixel_array.astype(np.float64) * float(d.RescaleSlope) + float(d.RescaleIntercept)
                    for d in series])
    vol = np.rint(vol).astype(np.int16)
    spacing = [ps[1], ps[0], dz]  # along the volume's axes: column, row, slice
    return vol, spacing, [row, col, normal]


def canonical_axes(dirs):
    used, axes, flips = set(), [], []
    for target in ([0, 0, 1], [0, -1, 0], [-1, 0, 0]):
        best, best_dot = None, -1.0
        for a in range(3):
            if a in used:
                continue
            d = float(np.dot(dirs[a], target))
            if abs(d) > best_dot:
                best, best_dot = a, abs(d)
        used.add(best)
        axes.append(best)
        flips.append(float(np.dot(dirs[best], target)) < 0)
    return axes, flips


def model_grid(vol, spacing, dirs, target):
    """SarMap: model axes by patient direction, model grid sizes, flips."""
    vdims = [vol.shape[2], vol.shape[1], vol.shape[0]]  # volume axes 0, 1, 2
    axes, flips = canonical_axes(dirs)
    src = [vdims[a] for a in axes]
    mdims = [max(int(round(src[k] * spacing[axes[k]] / target[k])), 1) for k in range(3)]  # ties to even
    return axes, flips, src, mdims


def resample(vol, sar):
    """The volume on the model grid: corner-aligned trilinear along volume axes 0, 1, 2 in 32-bit
    floats, truncated toward zero."""
    axes, flips, src, mdims = sar
    coord = [None, None, None]  # indexed by volume axis
    for k in range(3):
        n, m = src[k], mdims[k]
        f = (n - 1) / (m - 1) if m >= 2 else 0.0
        t = np.arange(m, dtype=np.float64) * f
        if flips[k]:
            t = (n - 1) - t
        t = np.clip(t, 0, n - 1)
        lo = np.floor(t).astype(np.int64)
        hi = np.minimum(lo + 1, n - 1)
        coord[axes[k]] = (k, lo, hi, (t - lo).astype(np.float32))

    def along(a, k):
        shape = [1, 1, 1]
        shape[k] = -1
        return a.reshape(shape)

    kx, xlo, xhi, wx = coord[0]
    ky, ylo, yhi, wy = coord[1]
    kz, zlo, zhi, wz = coord[2]
    X0, X1, WX = along(xlo, kx), along(xhi, kx), along(wx, kx)
    Y0, Y1, WY = along(ylo, ky), along(yhi, ky), along(wy, ky)
    Z0, Z1, WZ = along(zlo, kz), along(zhi, kz), along(wz, kz)
    v = vol.astype(np.float32)

    def lerp(a, b, w):
        return (a * (np.float32(1) - w) + b * w).astype(np.float32)

    c00 = lerp(v[Z0, Y0, X0], v[Z0, Y0, X1], WX)
    c10 = lerp(v[Z0, Y1, X0], v[Z0, Y1, X1], WX)
    c01 = lerp(v[Z1, Y0, X0], v[Z1, Y0, X1], WX)
    c11 = lerp(v[Z1, Y1, X0], v[Z1, Y1, X1], WX)
    grid = np.trunc(lerp(lerp(c00, c10, WY), lerp(c01, c11, WY), WZ)).astype(np.float32)
    assert list(grid.shape) == mdims, (grid.shape, mdims)
    return grid


def normalised_padded(grid, plans):
    conf = plans["configurations"]["3d_fullres"]
    props = plans["foreground_intensity_properties_per_channel"]["0"]
    patch = conf["patch_size"]
    mdims = list(grid.shape)
    lo_clip, hi_clip = np.float32(props["percentile_00_5"]), np.float32(props["percentile_99_5"])
    mean, std = np.float32(props["mean"]), np.float32(props["std"])
    scale = np.float32(1.0) / np.float32(max(std, np.float32(1e-8)))
    norm = ((np.minimum(hi_clip, np.maximum(lo_clip, grid)) - mean) * scale).astype(np.float32)
    padded_dims = [max(mdims[k], patch[k]) for k in range(3)]
    pads = [(padded_dims[k] - mdims[k]) // 2 for k in range(3)]
    padded = np.zeros(padded_dims, dtype=np.float32)
    inside = np.zeros(padded_dims, dtype=bool)
    sl = tuple(slice(pads[k], pads[k] + mdims[k]) for k in range(3))
    padded[sl] = norm
    inside[sl] = True
    return padded, inside, sl


def predict(grid, plans, net, classes):
    """Sliding-window labels on the model grid and the near-tie flags."""
    patch = plans["configurations"]["3d_fullres"]["patch_size"]
    mdims = list(grid.shape)
    padded, inside, sl = normalised_padded(grid, plans)
    padded_dims = list(padded.shape)

    def positions(k):
        d, p = mdims[k], patch[k]
        if d <= p:
            return [0]
        n = math.ceil((padded_dims[k] - p) / (p * STEP))
        if n == 0:
            return [0]
        a = (padded_dims[k] - p) / n
        return [int(math.floor(i * a + 0.5)) for i in range(n + 1)]

    def gauss(p):
        sigma, c = p * 0.125, float(p // 2)
        return np.array([math.exp(-0.5 * ((i - c) / sigma) ** 2) for i in range(p)], dtype=np.float32)

    g = [gauss(p) for p in patch]
    weight = g[1][None, :, None] * g[0][:, None, None]
    acc = np.zeros([classes] + padded_dims, dtype=np.float32)
    with torch.no_grad():
        for p0 in positions(0):
            for p1 in positions(1):
                for p2 in positions(2):
                    box = (slice(p0, p0 + patch[0]), slice(p1, p1 + patch[1]), slice(p2, p2 + patch[2]))
                    tile = torch.from_numpy(np.ascontiguousarray(padded[box]))[None, None]
                    logits = net(tile)[0].numpy().astype(np.float32)
                    w = (weight[None] * logits * g[2][None, None, None, :]).astype(np.float32)
                    w[:, ~inside[box]] = 0
                    acc[(slice(None),) + box] += w
    sums = acc[(slice(None),) + sl]
    labels = np.argmax(sums, axis=0).astype(np.uint8)
    top = np.sort(sums, axis=0)
    return labels, (top[-1] - top[-2]) < TIE


def to_volume(model_map, sar):
    """Nearest model voxel of every volume voxel, in the volume's [slice][row][column] layout."""
    axes, flips, src, mdims = sar
    shape_of = {0: (1, 1, -1), 1: (1, -1, 1), 2: (-1, 1, 1)}
    m = []
    for k in range(3):
        n = src[k]
        b = (mdims[k] - 1) / (n - 1) if n >= 2 else 0.0
        vi = np.arange(n, dtype=np.float64)
        if flips[k]:
            vi = (n - 1) - vi
        idx = np.clip(np.floor(vi * b + 0.5).astype(np.int64), 0, mdims[k] - 1)
        m.append(idx.reshape(shape_of[axes[k]]))
    return model_map[m[0], m[1], m[2]]


def put(zf, name, data):
    """A deflated entry with a fixed date, so that a second run writes the same bytes."""
    info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
    info.compress_type = zipfile.ZIP_DEFLATED
    zf.writestr(info, data, compresslevel=9)


def write_labels(path, labels, ties):
    """One byte per volume voxel in a deflated zip entry "labels.bin"."""
    flat = (labels | (ties.astype(np.uint8) << 7)).reshape(-1)
    with zipfile.ZipFile(path, "w") as zf:
        put(zf, "labels.bin", flat.tobytes())


def organ_reference(folder):
    unet = os.path.join(AUTOSEG_OUT, "unet")
    plans = json.load(open(os.path.join(unet, "plans.json")))
    vol, spacing, dirs = load_ct(folder)
    print(f"organs: CT of {vol.shape[::-1]} voxels at {spacing} mm", file=sys.stderr)
    sar = model_grid(vol, spacing, dirs, plans["configurations"]["3d_fullres"]["spacing"])
    state = torch.load(os.path.join(unet, "checkpoint_final.pth"), map_location="cpu", weights_only=False)
    net = AsUNet(plans, 3)
    net.load_state_dict(state["network_weights"])
    net.eval()
    labels, ties = predict(resample(vol, sar), plans, net, 3)
    out = to_volume(labels, sar)
    path = os.path.join(AUTOSEG_OUT, "phantom_labels.zip")
    write_labels(path, out, to_volume(ties, sar))
    print(f"organs: model grid {sar[3]}, label counts {np.bincount(out.reshape(-1), minlength=3).tolist()}, "
          f"near ties {int(ties.sum())}, {os.path.getsize(path)} bytes", file=sys.stderr)


# ---- the stand-in body network ----------------------------------------------------------------
# A two-stage U-Net whose every convolution has kernel 1, with hand-set weights: soft tissue is
# label 1, air and a bright couch are 0. Instance norm standardises each channel over the whole
# patch, so its patch covers the test's model grid in one tile and the two thresholds are set
# from that tile's statistics. The test volume is built the same way in tests/bodymask: a torso
# of 40 HU lying on a 900 HU couch that touches its back, in air, 40 x 34 x 27 voxels of 6 mm (the
# model's own spacing, so that resampling mixes no air into the couch's edges).

BODY_PATCH = [28, 34, 40]


def couch_volume():
    vol = np.full((27, 34, 40), -1000, dtype=np.int16)
    z, y, x = np.meshgrid(np.arange(27), np.arange(34), np.arange(40), indexing="ij")
    d = ((x * 6.0 - 120) / 100) ** 2 + ((y * 6.0 - 90) / 60) ** 2 + ((z * 6.0 - 80) / 70) ** 2
    vol[d <= 1.0] = 40
    vol[:, 24:28, :] = 900
    return vol


def body_plans():
    return autoseg_plans(2, 2, [[1, 1, 1], [1, 1, 1]], [[1, 1, 1], [2, 2, 2]], [1, 1], [1], BODY_PATCH)


def body_net(plans, padded, masks, air_z, tissue_z, couch_z):
    net = AsUNet(plans, 2)
    k = 20.0
    lo, hi = (air_z + tissue_z) / 2, (tissue_z + couch_z) / 2
    with torch.no_grad():
        for p in net.parameters():
            p.zero_()
        enc0 = net.encoder.stages[0][0].convs[0]
        enc0.conv.weight[:, 0] = 1.0
        # Channel 0 grows past the couch threshold, channel 1 below the air threshold.
        enc0.norm.weight.copy_(torch.tensor([k, -k]))
        enc0.norm.bias.copy_(torch.tensor([-k * hi, k * lo]))
        enc1 = net.encoder.stages[1][0].convs[0]
        enc1.conv.weight.fill_(1.0)
        enc1.norm.weight.fill_(1.0)
        dec = net.decoder.stages[0].convs[0]
        dec.conv.weight[0, 2] = 1.0  # the skip's channels pass; the up-sampled path is zero
        dec.conv.weight[1, 3] = 1.0
        dec.norm.weight.fill_(1.0)
        dec.norm.bias.fill_(50.0)  # far above zero: the leaky ReLU passes it unchanged
        # Label 1 scores minus the two detectors; its bias is set halfway between the lowest
        # score of pure tissue and the highest of pure air and couch in this tile.
        seg = net.decoder.seg_layers[-1]
        seg.weight[1, 0] = -1.0
        seg.weight[1, 1] = -1.0
        score = net(torch.from_numpy(padded)[None, None])[0, 1].numpy()
        tissue = score[masks[1]].min()
        other = max(score[masks[0]].max(), score[masks[2]].max())
        assert tissue > other, (tissue, other)
        seg.bias[1] = -float(tissue + other) / 2
    return net.eval()


def body_reference():
    plans = body_plans()
    vol = couch_volume()
    dirs = [np.array([1.0, 0, 0]), np.array([0, 1.0, 0]), np.array([0, 0, 1.0])]
    sar = model_grid(vol, [6.0, 6.0, 6.0], dirs, [6.0, 6.0, 6.0])
    assert all(sar[3][k] <= BODY_PATCH[k] for k in range(3)), sar[3]
    grid = resample(vol, sar)
    plans["configurations"]["3d_fullres"]["spacing"] = [6.0, 6.0, 6.0]
    props = plans["foreground_intensity_properties_per_channel"]["0"]
    props.update({"percentile_00_5": -1000.0, "percentile_99_5": 1000.0, "mean": 0.0, "std": 1000.0})
    padded, inside, _ = normalised_padded(grid, plans)
    t = torch.from_numpy(padded)
    z = ((t - t.mean()) / torch.sqrt(t.var(unbiased=False) + 1e-5)).numpy()
    masks = [inside & (padded == np.float32(v) * (np.float32(1.0) / np.float32(1000.0))) for v in (-1000, 40, 900)]
    levels = [float(z[m].mean()) for m in masks]
    net = body_net(plans, padded, masks, *levels)
    labels, ties = predict(grid, plans, net, 2)
    out = to_volume(labels, sar)

    folder = os.path.join(AUTOSEG_OUT, "body")
    os.makedirs(folder, exist_ok=True)
    write_labels(os.path.join(folder, "couch_labels.zip"), out, to_volume(ties, sar))
    plans_text = json.dumps(plans, indent=4)
    top = "Dataset300_body_6mm_1559subj"
    trainer = top + "/nnUNetTrainer__nnUNetPlans__3d_fullres"
    buf = io.BytesIO()
    torch.save(autoseg_checkpoint(net, plans), buf)
    with zipfile.ZipFile(os.path.join(folder, "archive.zip"), "w") as zf:
        put(zf, trainer + "/dataset.json", json.dumps({"labels": {"background": 0, "body_trunc": 1}}))
        put(zf, trainer + "/plans.json", plans_text)
        put(zf, trainer + "/fold_0/checkpoint_final.pth", buf.getvalue())
    # What the label map holds where the volume is pure tissue, air and couch.
    for v in (-1000, 40, 900):
        sel = vol == v
        print(f"body: HU {v}: labels {np.bincount(out[sel], minlength=2).tolist()}", file=sys.stderr)
    print(f"body: model grid {sar[3]}, levels {levels}, near ties {int(ties.sum())}", file=sys.stderr)


def main():
    torch.set_num_threads(4)
    organ_reference(sys.argv[1])
    body_reference()


if __name__ == "__main__":
    main()
