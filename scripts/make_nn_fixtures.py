#!/usr/bin/python3
"""Makes the small checkpoint fixtures of tests/nn with Debian's python3-torch (CPU).

Run once by hand (`/usr/bin/python3 scripts/make_nn_fixtures.py`); the files it writes under
tests/data/nn/ are committed, so the tests never need torch. Next to each checkpoint it writes the
reference values as torch sees them: per tensor its shape and the SHA-256 of its values as
little-endian 32-bit floats (F64 rounded to nearest by torch's own cast).
"""
import collections
import hashlib
import io
import json
import os
import pickletools
import sys
import zipfile

import torch
from torch import nn

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "nn")


def f32_sha(t):
    a = t.detach().to(torch.float32).contiguous().numpy()
    return hashlib.sha256(a.astype("<f4").tobytes()).hexdigest()


def refs(state):
    out = collections.OrderedDict()
    for k, v in state.items():
        if isinstance(v, torch.Tensor) and v.is_floating_point():
            out[k] = {"shape": list(v.shape), "sha256": f32_sha(v)}
    return out


# ---- a 4-stage U-Net with the layer names of the organ models' checkpoints --------------------

class ConvDropoutNormReLU(nn.Module):
    def __init__(self, cin, cout):
        super().__init__()
        self.conv = nn.Conv3d(cin, cout, 3, padding=1)
        self.norm = nn.InstanceNorm3d(cout, affine=True)
        self.nonlin = nn.LeakyReLU(inplace=True)
        self.all_modules = nn.Sequential(self.conv, self.norm, self.nonlin)


class StackedConvBlocks(nn.Module):
    def __init__(self, cin, cout):
        super().__init__()
        self.convs = nn.Sequential(ConvDropoutNormReLU(cin, cout), ConvDropoutNormReLU(cout, cout))


class Encoder(nn.Module):
    def __init__(self, features):
        super().__init__()
        stages, cin = [], 1
        for f in features:
            stages.append(nn.Sequential(StackedConvBlocks(cin, f)))
            cin = f
        self.stages = nn.Sequential(*stages)


class Decoder(nn.Module):
    def __init__(self, encoder, features, classes):
        super().__init__()
        self.encoder = encoder
        stages, transp, seg = [], [], []
        for s in range(1, len(features)):
            below, skip = features[-s], features[-(s + 1)]
            transp.append(nn.ConvTranspose3d(below, skip, 2, stride=2))
            stages.append(StackedConvBlocks(2 * skip, skip))
            seg.append(nn.Conv3d(skip, classes, 1))
        self.stages = nn.ModuleList(stages)
        self.transpconvs = nn.ModuleList(transp)
        self.seg_layers = nn.ModuleList(seg)


class PlainConvUNet(nn.Module):
    def __init__(self, features=(2, 4, 8, 8), classes=3):
        super().__init__()
        self.encoder = Encoder(features)
        self.decoder = Decoder(self.encoder, features, classes)


def make_organ():
    torch.manual_seed(26)
    net = PlainConvUNet()
    with torch.no_grad():
        for p in net.parameters():
            p.copy_(torch.randn_like(p))
    opt = torch.optim.SGD(net.parameters(), lr=0.01, momentum=0.99, nesterov=True)
    for p in net.parameters():
        p.grad = torch.randn_like(p)  # one step gives every parameter its momentum buffer
    opt.step()
    state = net.state_dict()
    ckpt = {
        "network_weights": state,
        "optimizer_state": opt.state_dict(),
        "grad_scaler_state": None,
        "logging": {"epoch_end_timestamps": [1.5, 2.5], "mean_fg_dice": [0.5]},
        "_best_ema": None,
        "current_epoch": 1000,
        "init_args": {"plans": {"name": "fixture"}, "fold": 0, "dataset_json": {"labels": {"background": 0}}},
        "trainer_name": "nnUNetTrainer",
        "inference_allowed_mirroring_axes": (0, 1, 2),
    }
    folder = os.path.join(OUT, "organ")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "checkpoint_final.pth")
    torch.save(ckpt, path)
    r = refs(state)
    assert len(r) == 188, len(r)
    with open(os.path.join(folder, "checkpoint_final.json"), "w") as f:
        json.dump({"state_key": "network_weights", "tensors": r}, f, indent=1)


# ---- the element types, views and plain values ------------------------------------------------

HALF_BITS = [0x0001, 0x03FF, 0x7BFF, 0x7C00, 0xFC00, 0x7E00]


def dtype_state():
    torch.manual_seed(7)
    f32 = torch.tensor([0.0, -0.0, 1.5, -2.25, 1e-45, 3.4e38, float("inf"), float("nan")], dtype=torch.float32)
    f64 = torch.tensor([1.0 / 3.0, 1e300, -1e300, 1e-50, 1.0 + 2.0 ** -24, 1.0 + 3 * 2.0 ** -24, -2.0 ** -149,
                        0.1, 65504.0, 2.0 ** -126 * 0.75], dtype=torch.float64).reshape(2, 5)
    f16 = torch.tensor([b - 0x10000 if b & 0x8000 else b for b in HALF_BITS], dtype=torch.int16).view(torch.float16)
    base = torch.arange(12, dtype=torch.float32).reshape(3, 4) * 0.5
    transposed = torch.randn(2, 3).t()
    offset_base = torch.randn(10)
    offset_view = offset_base[3:9].view(2, 3)
    state = collections.OrderedDict()
    state["w.f32"] = f32
    state["w.f64"] = f64
    state["w.f16"] = f16
    state["w.i64"] = torch.arange(5, dtype=torch.int64)
    state["w.base"] = base
    state["w.transposed"] = transposed
    state["w.offset"] = offset_view
    state["w.scalar"] = torch.tensor(-7.25)
    state["w.column"] = torch.randn(3, 1)  # size-1 dimension
    state["w.empty"] = torch.zeros(0, 4)
    state["nested"] = {"inner": torch.ones(2), "deeper": {"x": torch.zeros(1)}}
    state["long_pos"] = 2 ** 40
    state["long_neg"] = -(2 ** 40)
    state["long_max"] = 2 ** 63 - 1
    state["long_min"] = -(2 ** 63)
    state["long_nine"] = 2 ** 64 + 5
    state["version"] = 3
    return state


def make_dtypes():
    folder = os.path.join(OUT, "dtypes")
    os.makedirs(folder, exist_ok=True)
    state = dtype_state()
    root = {"state": state, "meta": {"note": "dtype fixture", "ratio": 0.25, "flag": True}}
    torch.save(root, os.path.join(folder, "dtypes.pth"))
    torch.save(root, os.path.join(folder, "dtypes_p4.pth"), pickle_protocol=4)
    torch.save(root, os.path.join(folder, "legacy.pth"), _use_new_zipfile_serialization=False)
    with_bytes = {"state": {"w": torch.ones(3)}, "blob": b"\x00\x01raw"}
    torch.save(with_bytes, os.path.join(folder, "bytes_p4.pth"), pickle_protocol=4)
    # Where the bytes opcode sits in its data.pkl.
    with zipfile.ZipFile(os.path.join(folder, "bytes_p4.pth")) as z:
        name = next(n for n in z.namelist() if n.endswith("/data.pkl"))
        pkl = z.read(name)
    bytes_at = next(pos for op, _, pos in pickletools.genops(pkl) if op.code == "C")
    r = refs({k: v for k, v in state.items() if isinstance(v, torch.Tensor) and k not in ("w.transposed",)})
    info = {
        "tensors": r,
        "half_bits": HALF_BITS,
        "ints": {k: state[k] for k in ("long_pos", "long_neg", "long_max", "long_min")},
        "long_nine": 5,
        "bytes_opcode_offset": bytes_at,
        "transposed": {"shape": list(state["w.transposed"].shape), "stride": list(state["w.transposed"].stride())},
        "offset": {"storage_offset": state["w.offset"].storage_offset(), "shape": list(state["w.offset"].shape)},
    }
    with open(os.path.join(folder, "dtypes.json"), "w") as f:
        json.dump(info, f, indent=1)


def main():
    print("torch", torch.__version__, file=sys.stderr)
    make_organ()
    make_dtypes()
    total = 0
    for dirpath, _, files in os.walk(OUT):
        for n in files:
            total += os.path.getsize(os.path.join(dirpath, n))
    print(f"fixtures: {total} bytes", file=sys.stderr)
    assert total <= 1_000_000, total


if __name__ == "__main__":
    main()
