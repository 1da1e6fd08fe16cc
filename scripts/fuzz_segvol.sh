#!/usr/bin/env bash
# fuzz_segvol.sh [SECONDS]: builds the CLIP tokeniser's fuzz target with clang-19's libFuzzer
# (ASan + UBSan) under build/fuzz-segvol, seeds it from the committed tokeniser fixture and runs
# it for SECONDS (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
out=build/fuzz-segvol
mkdir -p "$out/corpus"
cxx=clang++-19
flags=(-std=c++23 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -Isrc)
srcs=(src/segvol/bpe.cpp src/base/error.cpp src/base/text.cpp src/base/fsio.cpp)
libs=($(pkg-config --libs icu-uc icu-i18n) -lfmt -ltbb)
"$cxx" "${flags[@]}" fuzz/segvol/bpe_fuzz.cpp "${srcs[@]}" "${libs[@]}" -o "$out/bpe_fuzz"
{ printf M; cat tests/data/segvol/merges.txt; } > "$out/corpus/merges"
printf 'A computerized tomography of a Left Parotid (gland).' > "$out/corpus/text"
printf 'V{"a": 1, "b": 2}' > "$out/corpus/vocab"
"$out/bpe_fuzz" -max_total_time="$secs" -max_len=4096 -rss_limit_mb=2048 -timeout=120 -print_final_stats=1 "$out/corpus"
