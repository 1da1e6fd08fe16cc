#!/usr/bin/python3
"""Writes the reference values of the CPU tensor kernels' tests, computed with torch (CPU).

Run with Debian's python3-torch:  /usr/bin/python3 tests/nn/make_references.py
It rewrites tests/data/nn/: one raw little-endian file per case holding its tensors one after
the other, and references.json naming each case's operation, parameters and tensors (name,
shape, dtype) in file order. The tests read only these files; they never need torch.
"""
import json
import math
import os

import torch

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "nn")
torch.manual_seed(27)
torch.set_num_threads(1)

cases = []


def add(name, op, params, tensors):
    """tensors: list of (name, tensor); float64 tensors stay float64, the rest are float32."""
    entries = []
    with open(os.path.join(OUT, name + ".bin"), "wb") as f:
        for tname, t in tensors:
            t = t.detach().contiguous()
            dtype = "f64" if t.dtype == torch.float64 else "f32"
            t = t.to(torch.float64 if dtype == "f64" else torch.float32)
            f.write(t.numpy().astype("<f8" if dtype == "f64" else "<f4").tobytes())
            entries.append({"name": tname, "shape": list(t.shape), "dtype": dtype})
    cases.append({"name": name, "op": op, "params": params, "file": name + ".bin", "tensors": entries})


def uniform(*shape, scale=1.0):
    return (torch.rand(*shape, dtype=torch.float32) * 2 - 1) * scale


# Transposed 3-D convolutions with kernel = stride.
for stride in [(2, 2, 2), (1, 2, 2), (1, 1, 1), (2, 1, 2)]:
    c_in, c_out, d, h, w = 5, 4, 3, 4, 5
    x = uniform(1, c_in, d, h, w)
    weight = uniform(c_in, c_out, *stride, scale=0.5)
    bias = uniform(c_out)
    y = torch.nn.functional.conv_transpose3d(x, weight, bias, stride=stride)
    add("conv_transpose3d_{}{}{}".format(*stride), "conv_transpose3d",
        {"c_out": c_out, "stride": list(stride)},
        [("input", x[0]), ("weight", weight), ("bias", bias), ("output", y[0])])

# Linear layers and a matrix product.
rows, n_in, n_out = 7, 96, 40
x = uniform(rows, n_in)
weight = uniform(n_out, n_in, scale=1 / math.sqrt(n_in))
bias = uniform(n_out)
add("linear_bias", "linear", {}, [("x", x), ("weight", weight), ("bias", bias),
                                  ("output", torch.nn.functional.linear(x, weight, bias))])
add("linear_nobias", "linear", {}, [("x", x), ("weight", weight),
                                    ("output", torch.nn.functional.linear(x, weight))])
a, b = uniform(9, 70), uniform(70, 33)
add("matmul", "matmul", {}, [("a", a), ("b", b), ("output", a @ b)])

# Layer normalisation and softmax.
x = uniform(5, 768, scale=3.0) + 0.5
w, b = uniform(768) + 1.0, uniform(768)
add("layer_norm", "layer_norm", {"eps": 1e-5},
    [("x", x), ("weight", w), ("bias", b), ("output", torch.nn.functional.layer_norm(x, (768,), w, b, 1e-5))])
x = uniform(6, 50, scale=8.0)
add("softmax", "softmax", {}, [("x", x), ("output", torch.softmax(x, dim=-1))])

# Activations: gelu against the exact error function (kept in double precision), quick_gelu.
x = torch.linspace(-10, 10, 4001, dtype=torch.float32)
exact = x.double() * 0.5 * (1.0 + torch.erf(x.double() / math.sqrt(2.0)))
add("gelu", "gelu", {}, [("x", x), ("output", exact)])
add("quick_gelu", "quick_gelu", {}, [("x", x), ("output", x * torch.sigmoid(1.702 * x))])


# Multi-head attention on projected queries, keys and values.
def attention(q, k, v, heads, causal):
    nq, width = q.shape
    nk = k.shape[0]
    dh = width // heads
    qh = q.view(nq, heads, dh).transpose(0, 1)
    kh = k.view(nk, heads, dh).transpose(0, 1)
    vh = v.view(nk, heads, dh).transpose(0, 1)
    scores = qh @ kh.transpose(1, 2) / math.sqrt(dh)
    if causal:
        mask = torch.ones(nq, nk, dtype=torch.bool).triu(1)
        scores = scores.masked_fill(mask, float("-inf"))
    return (torch.softmax(scores, dim=-1) @ vh).transpose(0, 1).reshape(nq, width)


for name, nq, nk, width, heads, causal in [("attention_12x768", 9, 13, 768, 12, False),
                                           ("attention_8x256", 70, 23, 256, 8, False),
                                           ("attention_causal", 77, 77, 64, 8, True)]:
    q, k, v = uniform(nq, width), uniform(nk, width), uniform(nk, width)
    out = attention(q.double(), k.double(), v.double(), heads, causal)
    add(name, "attention", {"heads": heads, "causal": causal},
        [("q", q), ("k", k), ("v", v), ("output", out.float())])

with open(os.path.join(OUT, "references.json"), "w") as f:
    json.dump({"torch": torch.__version__, "cases": cases}, f, indent=1)
    f.write("\n")
