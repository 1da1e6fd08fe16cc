#!/usr/bin/python3
"""Makes the reference fixtures of tests/medsam2 with Debian's python3-torch (CPU).

Run once by hand (`/usr/bin/python3 scripts/make_medsam2_fixtures.py`); the files it writes under
tests/data/medsam2/ are committed, so the tests never need torch.

ops.json lists the cases of the tensor operation kit: per case the operation, its parameters and
its tensors (inputs and torch's output), each as a shape and an offset (in floats) into ops.bin,
which holds all values as little-endian 32-bit floats.
"""
import json
import os

import torch
import torch.nn.functional as F

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "medsam2")


class Writer:
    def __init__(self):
        self.blob = bytearray()
        self.cases = []

    def tensor(self, t):
        a = t.detach().to(torch.float32).contiguous().numpy().astype("<f4")
        entry = {"shape": list(t.shape), "offset": len(self.blob) // 4}
        self.blob += a.tobytes()
        return entry

    def case(self, name, op, params, **tensors):
        self.cases.append({"name": name, "op": op, "params": params,
                           "tensors": {k: self.tensor(v) for k, v in tensors.items()}})


def main():
    torch.manual_seed(60)
    w = Writer()
    r = torch.randn

    for name, (n, cin, h, wd, cout, k, s, p, g) in {
        "conv_7x7_s4_p3": (1, 3, 37, 41, 8, 7, 4, 3, 1),
        "conv_3x3_s2_p1": (2, 6, 16, 15, 10, 3, 2, 1, 1),
        "conv_1x1": (1, 12, 9, 7, 16, 1, 1, 0, 1),
        "conv_depthwise_7x7": (1, 8, 13, 11, 8, 7, 1, 3, 8),
        "conv_grouped_3x3": (1, 8, 10, 10, 6, 3, 1, 1, 2),
    }.items():
        x, wt, b = r(n, cin, h, wd), r(cout, cin // g, k, k) * 0.2, r(cout)
        w.case(name, "conv2d", {"stride": s, "padding": p, "groups": g}, x=x, weight=wt, bias=b,
               y=F.conv2d(x, wt, b, stride=s, padding=p, groups=g))
    x, wt = r(1, 4, 6, 5), r(5, 4, 3, 3)
    w.case("conv_no_bias", "conv2d", {"stride": 1, "padding": 1, "groups": 1}, x=x, weight=wt,
           y=F.conv2d(x, wt, None, padding=1))

    for name, (n, cin, h, wd, cout, k) in {
        "conv_transpose_2x2": (2, 6, 5, 7, 4, 2),
        "conv_transpose_3x3": (1, 5, 4, 6, 3, 3),
    }.items():
        x, wt, b = r(n, cin, h, wd), r(cin, cout, k, k), r(cout)
        w.case(name, "conv_transpose2d_2x", {}, x=x, weight=wt, bias=b,
               y=F.conv_transpose2d(x, wt, b, stride=2))

    x = r(1, 5, 9, 8)
    w.case("max_pool", "max_pool2x2", {}, x=x, y=F.max_pool2d(x, 2, 2))
    x = r(1, 3, 7, 7)
    w.case("pos_embed_bicubic", "resize_bicubic", {"h": 128, "w": 128}, x=x,
           y=F.interpolate(x, size=(128, 128), mode="bicubic", align_corners=False))
    x = r(1, 4, 5, 6)
    w.case("nearest_2x", "resize_nearest", {"h": 10, "w": 12}, x=x,
           y=F.interpolate(x, scale_factor=2.0, mode="nearest"))

    for name, shape in {"layer_norm_3": (2, 5, 24), "layer_norm_4": (1, 3, 4, 16)}.items():
        x, g, b = r(*shape) * 3 + 1, r(shape[-1]), r(shape[-1])
        w.case(name, "layer_norm", {"eps": 1e-6}, x=x, weight=g, bias=b,
               y=F.layer_norm(x, (shape[-1],), g, b, 1e-6))
    x, g, b = r(2, 16, 3, 5), r(16), r(16)
    u = x.mean(1, keepdim=True)
    v = (x - u).pow(2).mean(1, keepdim=True)
    w.case("layer_norm_2d", "layer_norm_2d", {"eps": 1e-6}, x=x, weight=g, bias=b,
           y=(x - u) / torch.sqrt(v + 1e-6) * g[:, None, None] + b[:, None, None])

    q, k, v = r(2, 3, 17, 16), r(2, 3, 23, 16), r(2, 3, 23, 8)
    a = torch.softmax(q @ k.transpose(-2, -1) / 4.0, dim=-1)
    w.case("sdpa", "sdpa", {}, q=q, k=k, v=v, y=a @ v)

    for name, shape in {"linear_3": (2, 7, 12), "linear_4": (1, 3, 5, 12)}.items():
        x, wt, b = r(*shape), r(9, 12), r(9)
        w.case(name, "linear_t", {}, x=x, weight=wt, bias=b, y=F.linear(x, wt, b))

    x = r(3, 50) * 3
    w.case("gelu", "gelu", {}, x=x, y=F.gelu(x))
    w.case("sigmoid", "sigmoid", {}, x=x, y=torch.sigmoid(x))

    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, "ops.bin"), "wb") as f:
        f.write(w.blob)
    with open(os.path.join(OUT, "ops.json"), "w") as f:
        json.dump({"cases": w.cases}, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
