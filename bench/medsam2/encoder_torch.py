#!/usr/bin/python3
"""The torch side of bench_encoder: the stand-in's image encoder at the published sizes on the
weights in CHECKPOINT (made by make_medsam2_fixtures.py bench-weights), on one random 512 x 512
slice, serving the benchmark timed passes (bench/support/torch_serve.py).
Usage: encoder_torch.py CHECKPOINT"""
import os
import sys

import torch

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "scripts"))
sys.path.insert(0, os.path.join(here, "..", "support"))
from make_medsam2_fixtures import Standin  # noqa: E402
from torch_serve import serve  # noqa: E402

model = Standin(96, 256)
model.load_state_dict(torch.load(sys.argv[1])["model"])
x = torch.randn(1, 3, 512, 512, generator=torch.Generator().manual_seed(1))
serve(lambda: model.image_encoder(x))
