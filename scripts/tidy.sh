#!/usr/bin/env bash
# tidy.sh [FILE-REGEX]: clang-tidy-19 (checks in .clang-tidy) over the library's sources, using
# the compile database of the clang build (made first when missing), or the one in the folder
# QRV_TIDY_DB names. Exits non-zero on a finding. Results are kept per unit in a cache keyed by
# the unit's preprocessed source (scripts/tidy.py), so a second run re-checks only what changed;
# QRV_TIDY_JOBS_FILE names a file whose number widens or narrows a run under way.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${QRV_JOBS:-$(nproc)}
if ! command -v clang-tidy-19 >/dev/null || ! command -v clang++-19 >/dev/null; then
  echo "error: clang-tidy-19 is missing (apt-get install clang-tidy-19)" >&2
  exit 2
fi
db=${QRV_TIDY_DB:-build/clang}
[ -f "$db/compile_commands.json" ] || cmake -S . -B build/clang -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
out=$(QRV_JOBS=$jobs python3 scripts/tidy.py "$db" "${1:-$PWD/src/.*\.cpp}") || {
  echo "error: the clang-tidy run stopped before its end" >&2
  exit 2
}
findings=$(grep -E "(warning|error):" <<<"$out" | sort -u || true)
if [ -n "$findings" ]; then
  echo "$findings"
  echo "clang-tidy: $(wc -l <<<"$findings") finding(s)" >&2
  exit 1
fi
echo "clang-tidy: no findings"
