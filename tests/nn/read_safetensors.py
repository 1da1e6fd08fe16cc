#!/usr/bin/python3
"""An independent reader of a weight cache (json + numpy only): prints, per tensor in file order,
its name, dtype, shape, data offsets and the SHA-256 of its bytes, plus the header facts."""
import hashlib
import json
import struct
import sys

import numpy as np

path = sys.argv[1]
with open(path, "rb") as f:
    raw = f.read()
(n,) = struct.unpack("<Q", raw[:8])
header_text = raw[8:8 + n].decode("utf-8")
header = json.loads(header_text, object_pairs_hook=lambda pairs: pairs)
data = raw[8 + n:]
out = {"header_length": n, "padding": len(header_text) - len(header_text.rstrip(" ")),
       "compact": header_text.rstrip(" ") == json.dumps(json.loads(header_text), separators=(",", ":"), ensure_ascii=False),
       "tensors": []}
for name, info in header:
    info = dict(info)
    begin, end = info["data_offsets"]
    a = np.frombuffer(data[begin:end], dtype="<f4").reshape(info["shape"])
    out["tensors"].append({"name": name, "keys": list(info.keys()), "dtype": info["dtype"],
                           "shape": list(a.shape), "offsets": [begin, end],
                           "sha256": hashlib.sha256(a.astype("<f4").tobytes()).hexdigest()})
print(json.dumps(out))
