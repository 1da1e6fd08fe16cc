#!/usr/bin/env bash
# Every test in the optimised build, then every test but the slow ones again under AddressSanitizer +
# UndefinedBehaviorSanitizer, under ThreadSanitizer and in the clang-19 build. (The slow tests are
# full-size runs of paths that the quick tests walk at small sizes; under a sanitizer each took up
# to ten minutes.)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=${QRV_JOBS:-$(nproc)}
# The sanitizer builds run each test several times slower and several times larger (a GPU or
# network test under AddressSanitizer holds gigabytes): half as many at a time keeps the machine
# out of swap-less memory exhaustion and the runaway-work limits meaningful.
san_jobs=$(( jobs > 1 ? jobs / 2 : 1 ))
status=0
stage_start=$SECONDS
stage_done() { echo "   ($1: $(( (SECONDS - stage_start) / 60 )) min $(( (SECONDS - stage_start) % 60 )) s)"; stage_start=$SECONDS; }

run_ctest() {  # run_ctest BUILD_DIR JOBS [ctest args...]
  local dir=$1 n=$2; shift 2
  (cd "$dir" && ctest --output-on-failure -j "$n" "$@") || status=1
}

echo "== optimised build"
bash scripts/build.sh release
run_ctest build/release "$jobs"
stage_done "optimised build and tests"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer (every test but the slow ones)"
bash scripts/build.sh asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_ctest build/asan "$san_jobs" -LE slow
stage_done "AddressSanitizer"

echo "== ThreadSanitizer (every test but the slow ones)"
bash scripts/build.sh tsan
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp" run_ctest build/tsan "$san_jobs" -LE slow
stage_done "ThreadSanitizer"

echo "== clang-19 (every test but the slow ones)"
bash scripts/build.sh clang
run_ctest build/clang "$jobs" -LE slow
stage_done "clang-19"

if [ "$status" -ne 0 ]; then echo "some tests failed" >&2; fi
exit "$status"
