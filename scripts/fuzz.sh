#!/usr/bin/env bash
# fuzz.sh [SECONDS] [TARGET...]: builds the libFuzzer targets in fuzz/ with clang-19 (AddressSanitizer
# and UndefinedBehaviorSanitizer) under build/fuzz and runs each for SECONDS (default 600) on a
# corpus seeded from the phantom study (the toolkit's reading path also from the real files of
# other writers, with nesting and length mutations of them). Needs build/release/qrv-dev for the
# phantom (build.sh release). Inputs under fuzz/regressions/TARGET (past findings) are replayed
# first. Corpora grow in build/fuzz/corpus/TARGET; crashes land in build/fuzz/findings/TARGET.
# The toolkit reading path's small committed corpus (tests/data/dicom/fuzz/toolkit_read, replayed
# by the dicom tests in every build) holds inputs grown from the phantom's seeds alone, never from
# the real files of other writers: refresh it from a run on those seeds (seed_1 ... seed_N and
# their mutants in build/fuzz/seeds-toolkit, for the N phantom seeds) with -merge=1 -max_len=4096.
#   QRV_JOBS  build jobs and fuzzing workers (default 8)
#   QRV_REAL_DATA  the real files of other writers (default ../shared/data/real)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_header fuzz_rt_values fuzz_deflated fuzz_toolkit_read)
jobs=${QRV_JOBS:-8}
command -v clang++-19 >/dev/null || { echo "fuzz.sh: clang-19 is needed (apt-get install clang-19)" >&2; exit 2; }

flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g -O1"
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQRV_FUZZ=ON -DQRV_BUILD_BENCH=OFF \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
  "-DCMAKE_CXX_FLAGS_DEBUG=$flags" "-DCMAKE_C_FLAGS_DEBUG=$flags" \
  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" >/dev/null
cmake --build build/fuzz -j "$jobs" --target "${targets[@]}"

# Seeds: every file of the phantom study, and a few cut short.
seeds=build/fuzz/seeds
if [ ! -d "$seeds" ]; then
  dev=build/release/qrv-dev
  [ -x "$dev" ] || { echo "fuzz.sh: $dev is missing: run scripts/build.sh release first" >&2; exit 2; }
  phantom=$(mktemp -d)
  "$dev" gen-test-data "$phantom" >/dev/null
  mkdir -p "$seeds"
  i=0
  while IFS= read -r -d '' f; do
    i=$((i + 1))
    cp "$f" "$seeds/seed_$i"
    head -c 2048 "$f" >"$seeds/seed_${i}_head"
  done < <(find "$phantom" -type f -print0)
  rm -rf "$phantom"
fi

# The deflated target reads a mode byte first: 0 then a raw deflate stream, 1 then a data set to
# deflate. Its seeds are the phantom's data sets (the bytes after the file meta group) both ways.
if [ ! -d build/fuzz/seeds-deflated ]; then
  mkdir -p build/fuzz/seeds-deflated
  /usr/bin/python3 - "$seeds" build/fuzz/seeds-deflated <<'PY'
import os, struct, sys, zlib
src, out = sys.argv[1], sys.argv[2]
for name in sorted(os.listdir(src)):
    b = open(os.path.join(src, name), "rb").read()
    if len(b) < 144 or b[128:132] != b"DICM" or name.endswith("_head"):
        continue
    pos = 132
    while pos + 8 <= len(b) and struct.unpack_from("<H", b, pos)[0] == 2:
        vr = b[pos + 4:pos + 6]
        if vr in (b"OB", b"UN", b"SQ", b"UT"):
            pos += 12 + struct.unpack_from("<I", b, pos + 8)[0]
        else:
            pos += 8 + struct.unpack_from("<H", b, pos + 6)[0]
    ds = b[pos:pos + 65536]
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    open(os.path.join(out, name + ".raw"), "wb").write(b"\x00" + c.compress(ds) + c.flush())
    open(os.path.join(out, name + ".set"), "wb").write(b"\x01" + ds)
PY
fi

# The toolkit's reading path: the phantom's files, the real files of other writers up to the
# longest input, and mutations of each that reach the reader's limits: a file meta group length
# of 0x80000000, a nest of unclosed sequences (100 levels, explicit and implicit VR) behind the meta
# group, the data set's VR declared the other way, and a Pixel Data length 1 MiB past the image.
if [ ! -d build/fuzz/seeds-toolkit ]; then
  mkdir -p build/fuzz/seeds-toolkit
  /usr/bin/python3 - "$seeds" "${QRV_REAL_DATA:-../shared/data/real}" build/fuzz/seeds-toolkit <<'PY'
import os, struct, sys
phantom, real, out = sys.argv[1:4]
files = [os.path.join(phantom, n) for n in sorted(os.listdir(phantom))]
for root, _, names in os.walk(real):
    files += [os.path.join(root, n) for n in sorted(names) if n.endswith(".dcm") or "." not in n]
IMPLICIT, EXPLICIT = b"1.2.840.10008.1.2\0", b"1.2.840.10008.1.2.1\0"

def meta_end(b):
    pos = 132
    while pos + 8 <= len(b) and struct.unpack_from("<H", b, pos)[0] == 2:
        vr = b[pos + 4:pos + 6]
        if vr in (b"OB", b"UN", b"SQ", b"UT", b"OW"):
            if pos + 12 > len(b):
                return None
            pos += 12 + struct.unpack_from("<I", b, pos + 8)[0]
        else:
            pos += 8 + struct.unpack_from("<H", b, pos + 6)[0]
    return pos

def nest(levels, implicit):
    head = b"\x40\x00\x75\x02" + (b"" if implicit else b"SQ\0\0") + b"\xff\xff\xff\xff"
    return (head + b"\xfe\xff\x00\xe0\xff\xff\xff\xff") * levels

n = 0
for f in files:
    b = open(f, "rb").read()
    if len(b) > 262144 or len(b) < 8:
        continue
    n += 1
    name = "seed_%d" % n
    open(os.path.join(out, name), "wb").write(b)
    end = meta_end(b) if len(b) >= 144 and b[128:132] == b"DICM" else None
    if end is None:
        continue
    mutants = {"lying_meta": b[:140] + struct.pack("<I", 0x80000000) + b[144:],
               "nest_explicit": b[:end] + nest(100, False) + b[end:],
               "nest_implicit": b[:end] + nest(100, True) + b[end:],
               "lying_meta_nest": b[:140] + struct.pack("<I", 0x80000000) + b[144:end] + nest(100, False) + b[end:]}
    if EXPLICIT in b[:end]:
        mutants["declared_implicit"] = b.replace(EXPLICIT, IMPLICIT, 1)
    elif IMPLICIT in b[:end]:
        mutants["declared_explicit"] = b.replace(IMPLICIT, EXPLICIT, 1)
    at = b.rfind(b"\xe0\x7f\x10\x00")
    if at > end and at + 12 <= len(b) and b[at + 4:at + 6] in (b"OW", b"OB"):
        length = struct.unpack_from("<I", b, at + 8)[0]
        if length != 0xFFFFFFFF:
            mutants["long_pixels"] = b[:at + 8] + struct.pack("<I", length + (1 << 20)) + b[at + 12:]
    for kind, m in mutants.items():
        open(os.path.join(out, name + "_" + kind), "wb").write(m[:262144])
PY
fi

status=0
for t in "${targets[@]}"; do
  corpus=build/fuzz/corpus/$t
  findings=build/fuzz/findings/$t
  mkdir -p "$corpus" "$findings"
  # Inputs that once failed must pass first.
  if [ -d "fuzz/regressions/$t" ]; then
    ASAN_OPTIONS=detect_leaks=0 "build/fuzz/fuzz/$t" -rss_limit_mb=1024 -malloc_limit_mb=1024 fuzz/regressions/$t/* \
      >"build/fuzz/$t.regressions.log" 2>&1 || { echo "$t: a regression input fails (build/fuzz/$t.regressions.log)"; status=1; }
  fi
  echo "== $t for ${seconds}s"
  # Leaks are the toolkit's static tables, not findings; RSS above 1 GB is one.
  symbolizer=$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)
  target_seeds=$seeds
  [ "$t" = fuzz_deflated ] && target_seeds=build/fuzz/seeds-deflated
  [ "$t" = fuzz_toolkit_read ] && target_seeds=build/fuzz/seeds-toolkit
  ASAN_SYMBOLIZER_PATH=$symbolizer ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=0 \
  "build/fuzz/fuzz/$t" "$corpus" "$target_seeds" -max_total_time="$seconds" -max_len=262144 -rss_limit_mb=1024 \
    -timeout=10 -fork="$jobs" -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1 \
    -artifact_prefix="$findings/" -print_final_stats=1 \
    >"build/fuzz/$t.log" 2>&1 || status=1
  ls "$findings"
done
exit $status
