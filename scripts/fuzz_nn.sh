#!/usr/bin/env bash
# fuzz_nn.sh [SECONDS]: builds the fuzz targets of the checkpoint and weight-cache parsers with
# clang-19's libFuzzer (ASan + UBSan) under build/fuzz-nn, seeds their corpora from the committed
# fixtures and runs each for SECONDS (default 60). The committed corpora under tests/data/nn/fuzz/,
# which the test suite replays, are then replaced by a minimal set covering what was reached.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
out=build/fuzz-nn
mkdir -p "$out"
cxx=clang++-19
flags=(-std=c++23 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -Isrc)
common=(src/base/error.cpp src/base/text.cpp src/base/par.cpp src/nn/invariant.cpp src/nn/pickle.cpp src/nn/pickle_reader.cpp src/nn/zip_entry.cpp)
libs=($(pkg-config --libs libzip icu-uc) -lfmt -ltbb -lz)
"$cxx" "${flags[@]}" fuzz/nn/pickle_fuzz.cpp "${common[@]}" "${libs[@]}" -o "$out/pickle_fuzz"
"$cxx" "${flags[@]}" fuzz/nn/safetensors_fuzz.cpp src/nn/cache.cpp "${common[@]}" "${libs[@]}" -o "$out/safetensors_fuzz"
"$cxx" "${flags[@]}" fuzz/nn/checkpoint_fuzz.cpp "${common[@]}" "${libs[@]}" -o "$out/checkpoint_fuzz"

# Seeds: every stream of the fixture checkpoints, and small weight caches.
seeds=$out/seeds
mkdir -p "$seeds/pickle" "$seeds/safetensors" "$seeds/checkpoint"
# The small fixture checkpoints as they are (the larger ones only slow each run down).
find tests/data/nn -name '*.pth' -size -64k -exec cp {} "$seeds/checkpoint/" \;
/usr/bin/python3 - "$seeds" <<'PY'
import glob, json, os, struct, sys, zipfile
seeds = sys.argv[1]
for p in glob.glob("tests/data/nn/*/*.pth"):
    try:
        with zipfile.ZipFile(p) as z:
            for n in z.namelist():
                if n.endswith("data.pkl"):
                    open(os.path.join(seeds, "pickle", os.path.basename(p) + ".pkl"), "wb").write(z.read(n))
    except zipfile.BadZipFile:
        pass
def st(name, tensors, meta=None):
    hdr, data = {}, b""
    if meta is not None:
        hdr["__metadata__"] = meta
    for k, (dt, shape, raw) in tensors.items():
        hdr[k] = {"dtype": dt, "shape": shape, "data_offsets": [len(data), len(data) + len(raw)]}
        data += raw
    h = json.dumps(hdr, separators=(",", ":")).encode()
    h += b" " * (-len(h) % 8)
    open(os.path.join(seeds, "safetensors", name), "wb").write(struct.pack("<Q", len(h)) + h + data)
st("f32", {"a": ("F32", [2, 2], struct.pack("<4f", 1, 2, 3, 4)), "b": ("F32", [], struct.pack("<f", 5))})
st("f16", {"h": ("F16", [3], b"\x01\x00\xff\x7b\x00\x7e")}, {"format": "pt"})
st("bf16", {"t": ("BF16", [1], b"\x80\x3f")})
PY

# The targets run at once, one core each. An input is a hang after 30 s: on a shared machine a
# build beside the run stalls every process for seconds at a time.
for t in pickle safetensors checkpoint; do
  mkdir -p "tests/data/nn/fuzz/$t" "$out/corpus-$t"
  "$out/${t}_fuzz" -max_total_time="$secs" -max_len=65536 -rss_limit_mb=2048 -timeout=30 -print_final_stats=1 \
    "$out/corpus-$t" "tests/data/nn/fuzz/$t" "$seeds/$t" > "$out/$t.log" 2>&1 &
done
status=0
wait %1 || status=1
wait %2 || status=1
wait %3 || status=1
for t in pickle safetensors checkpoint; do
  echo "== $t"; tail -12 "$out/$t.log"
  # Keep a small committed corpus: a fresh minimal set of inputs up to 4 KiB that cover the same.
  rm -rf "$out/min-$t" && mkdir -p "$out/min-$t"
  "$out/${t}_fuzz" -merge=1 -max_len=4096 "$out/min-$t" "tests/data/nn/fuzz/$t" "$out/corpus-$t" > "$out/$t.merge.log" 2>&1
  tail -1 "$out/$t.merge.log"
  rm -rf "tests/data/nn/fuzz/$t" && mv "$out/min-$t" "tests/data/nn/fuzz/$t"
done
exit $status
