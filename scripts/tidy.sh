#!/usr/bin/env bash
# tidy.sh [FILE-REGEX]: clang-tidy-19 (checks in .clang-tidy) over the library's sources, using
# the compile database of the clang build (made first when missing), or the one in the folder
# QRV_TIDY_DB names. Exits non-zero on a finding.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${QRV_JOBS:-$(nproc)}
if ! command -v run-clang-tidy-19 >/dev/null; then
  echo "error: clang-tidy-19 is missing (apt-get install clang-tidy-19)" >&2
  exit 2
fi
db=${QRV_TIDY_DB:-build/clang}
[ -f "$db/compile_commands.json" ] || cmake -S . -B build/clang -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
out=$(run-clang-tidy-19 -p "$db" -j "$jobs" -quiet "${1:-$PWD/src/.*\.cpp}" 2>&1) || true
findings=$(grep -E "(warning|error):" <<<"$out" | sort -u || true)
if [ -n "$findings" ]; then
  echo "$findings"
  echo "clang-tidy: $(wc -l <<<"$findings") finding(s)" >&2
  exit 1
fi
echo "clang-tidy: no findings"
