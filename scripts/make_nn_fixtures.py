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


# ---- the organ network with the plans' own shapes (tests/data/autoseg) ------------------------
# A PlainConvUNet as the organ models build it from their plans: per-stage kernels, strides and
# convolution counts, instance norm with affine parameters and leaky ReLU 0.01. Its checkpoint,
# plans, three input tiles and torch's logits for them are committed, and an archive laid out
# like a published weights release is built from the same checkpoint.

AUTOSEG_OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "autoseg")


class AsConvBlock(nn.Module):
    def __init__(self, cin, cout, kernel, stride):
        super().__init__()
        self.conv = nn.Conv3d(cin, cout, kernel, stride=stride, padding=[(k - 1) // 2 for k in kernel])
        self.norm = nn.InstanceNorm3d(cout, eps=1e-5, affine=True)
        self.nonlin = nn.LeakyReLU(0.01, inplace=True)
        self.all_modules = nn.Sequential(self.conv, self.norm, self.nonlin)

    def forward(self, x):
        return self.all_modules(x)


class AsStacked(nn.Module):
    def __init__(self, n, cin, cout, kernel, stride):
        super().__init__()
        blocks = [AsConvBlock(cin, cout, kernel, stride)]
        blocks += [AsConvBlock(cout, cout, kernel, [1, 1, 1]) for _ in range(n - 1)]
        self.convs = nn.Sequential(*blocks)

    def forward(self, x):
        return self.convs(x)


class AsEncoder(nn.Module):
    def __init__(self, features, kernels, strides, n_enc):
        super().__init__()
        stages, cin = [], 1
        for f, k, s, n in zip(features, kernels, strides, n_enc):
            stages.append(nn.Sequential(AsStacked(n, cin, f, k, s)))
            cin = f
        self.stages = nn.Sequential(*stages)

    def forward(self, x):
        skips = []
        for s in self.stages:
            x = s(x)
            skips.append(x)
        return skips


class AsDecoder(nn.Module):
    def __init__(self, encoder, features, kernels, strides, n_dec, classes):
        super().__init__()
        self.encoder = encoder
        stages, transp, seg = [], [], []
        n = len(features)
        for s in range(1, n):
            below, skip = features[-s], features[-(s + 1)]
            stride = strides[-s]
            transp.append(nn.ConvTranspose3d(below, skip, stride, stride=stride))
            stages.append(AsStacked(n_dec[s - 1], 2 * skip, skip, kernels[-(s + 1)], [1, 1, 1]))
            seg.append(nn.Conv3d(skip, classes, 1))
        self.stages = nn.ModuleList(stages)
        self.transpconvs = nn.ModuleList(transp)
        self.seg_layers = nn.ModuleList(seg)

    def forward(self, skips):
        x = skips[-1]
        for i in range(len(self.stages)):
            x = self.transpconvs[i](x)
            x = torch.cat((x, skips[-(i + 2)]), 1)
            x = self.stages[i](x)
        return self.seg_layers[-1](x)


class AsUNet(nn.Module):
    def __init__(self, plans, classes):
        super().__init__()
        c = plans["configurations"]["3d_fullres"]
        n = len(c["pool_op_kernel_sizes"])
        features = [min(c["UNet_base_num_features"] * 2 ** i, c["unet_max_num_features"]) for i in range(n)]
        self.encoder = AsEncoder(features, c["conv_kernel_sizes"], c["pool_op_kernel_sizes"],
                                 c["n_conv_per_stage_encoder"])
        self.decoder = AsDecoder(self.encoder, features, c["conv_kernel_sizes"], c["pool_op_kernel_sizes"],
                                 c["n_conv_per_stage_decoder"], classes)

    def forward(self, x):
        return self.decoder(self.encoder(x))


def autoseg_plans(base, most, kernels, strides, n_enc, n_dec, patch, scheme="CTNormalization"):
    return {
        "dataset_name": "Dataset297_fixture",
        "plans_name": "nnUNetPlans",
        "transpose_forward": [0, 1, 2],
        "transpose_backward": [0, 1, 2],
        "configurations": {
            "3d_fullres": {
                "data_identifier": "nnUNetPlans_3d_fullres",
                "batch_size": 2,
                "patch_size": patch,
                "spacing": [3.0, 3.0, 3.0],
                "normalization_schemes": [scheme],
                "use_mask_for_norm": [False],
                "UNet_class_name": "PlainConvUNet",
                "UNet_base_num_features": base,
                "n_conv_per_stage_encoder": n_enc,
                "n_conv_per_stage_decoder": n_dec,
                "num_pool_per_axis": [0, 0, 0],
                "pool_op_kernel_sizes": strides,
                "conv_kernel_sizes": kernels,
                "unet_max_num_features": most,
            },
        },
        "foreground_intensity_properties_per_channel": {
            "0": {"max": 3071.0, "mean": 96.5, "median": 90.0, "min": -1024.0,
                  "percentile_00_5": -958.0, "percentile_99_5": 1391.0, "std": 187.25},
        },
    }


def autoseg_random_net(plans, classes, seed):
    torch.manual_seed(seed)
    net = AsUNet(plans, classes)
    with torch.no_grad():
        for name, p in net.named_parameters():
            if name.endswith("norm.weight"):
                p.copy_(1.0 + 0.2 * torch.randn_like(p))
            elif name.endswith("norm.bias") or name.endswith(".bias"):
                p.copy_(0.1 * torch.randn_like(p))
            else:
                fan_in = p[0].numel() if "transpconvs" not in name else p.shape[0]
                p.copy_(torch.randn_like(p) / fan_in ** 0.5)
    return net.eval()


def autoseg_checkpoint(net, plans):
    return {
        "network_weights": net.state_dict(),
        "optimizer_state": None,
        "grad_scaler_state": None,
        "logging": {"mean_fg_dice": [0.5]},
        "_best_ema": None,
        "current_epoch": 4000,
        "init_args": {"plans": {"name": plans["plans_name"]}, "fold": 0},
        "trainer_name": "nnUNetTrainer_4000epochs_NoMirroring",
        "inference_allowed_mirroring_axes": None,
    }


def make_autoseg():
    folder = os.path.join(AUTOSEG_OUT, "unet")
    os.makedirs(folder, exist_ok=True)
    plans = autoseg_plans(4, 16, [[1, 3, 3], [3, 3, 3], [3, 3, 3]], [[1, 1, 1], [1, 2, 2], [2, 2, 2]],
                          [1, 2, 2], [2, 1], [6, 12, 16])
    net = autoseg_random_net(plans, 3, 28)
    plans_text = json.dumps(plans, indent=4)
    with open(os.path.join(folder, "plans.json"), "w") as f:
        f.write(plans_text)
    ckpt_path = os.path.join(folder, "checkpoint_final.pth")
    torch.save(autoseg_checkpoint(net, plans), ckpt_path)

    # Three tiles: unit noise, CT-like numbers after normalisation, and a smooth ramp.
    torch.manual_seed(280)
    d, h, w = plans["configurations"]["3d_fullres"]["patch_size"]
    tiles = [torch.randn(1, 1, d, h, w),
             (torch.rand(1, 1, d, h, w) * 2400 - 1000 - 96.5) / 187.25,
             torch.linspace(-2, 2, d * h * w).reshape(1, 1, d, h, w)]
    with torch.no_grad():
        logits = [net(t) for t in tiles]
    with open(os.path.join(folder, "tiles.bin"), "wb") as f:
        for t in tiles:
            f.write(t.numpy().astype("<f4").tobytes())
    with open(os.path.join(folder, "logits.bin"), "wb") as f:
        for l in logits:
            f.write(l.numpy().astype("<f4").tobytes())
    with open(os.path.join(folder, "logits.json"), "w") as f:
        json.dump({"tiles": len(tiles), "tile": [d, h, w], "classes": 3,
                   "max_abs": max(float(l.abs().max()) for l in logits)}, f, indent=1)

    # The archive of a published release: plans, dataset description and the fold-0 checkpoint
    # in the trainer's folder, with the resource-fork copies a packing on another system adds.
    top = "Dataset297_TotalSegmentator_total_3mm_1559subj"
    trainer = top + "/nnUNetTrainer_4000epochs_NoMirroring__nnUNetPlans__3d_fullres"
    with open(ckpt_path, "rb") as f:
        ckpt_bytes = f.read()
    with zipfile.ZipFile(os.path.join(AUTOSEG_OUT, "archive.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(top + "/", b"")
        z.writestr(trainer + "/dataset.json", json.dumps({"labels": {"background": 0, "a": 1, "b": 2}}))
        z.writestr(trainer + "/plans.json", plans_text)
        z.writestr(trainer + "/fold_0/checkpoint_final.pth", ckpt_bytes)
        z.writestr("__MACOSX/" + trainer + "/._plans.json", b"\x00\x05\x16\x07 not plans")
        z.writestr("__MACOSX/" + trainer + "/fold_0/._checkpoint_final.pth", b"\x00\x05\x16\x07 no checkpoint")

    total = sum(os.path.getsize(os.path.join(dp, n)) for dp, _, fs in os.walk(AUTOSEG_OUT) for n in fs)
    print(f"autoseg fixtures: {total} bytes", file=sys.stderr)
    assert total <= 1_000_000, total


if __name__ == "__main__":
    make_autoseg()
