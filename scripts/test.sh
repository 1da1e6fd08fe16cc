#!/usr/bin/env bash
# Every test in the optimised build, then every test but the slow ones again under AddressSanitizer +
# UndefinedBehaviorSanitizer, under ThreadSanitizer and in the clang-19 build. (The slow tests are
# full-size runs of paths that the quick tests walk at small sizes; under a sanitizer each took up
# to ten minutes.)
#
# Each stage's tests end on a few long runs while most cores wait, so the next stage's build runs
# beside them at the lowest CPU and I/O priority (it takes only what the tests leave idle), with a
# quarter of the jobs so that both fit in memory. The checks of the real viewer under Xvfb (label
# gui) come next, still beside that build: a build at the lowest priority takes only the cores they
# leave, and a check that fails is run once more. Then the build goes on alone with as many jobs as
# the memory fits. clang-tidy runs beside every stage at the lowest priority. The layout check
# (clang-format) comes first and takes seconds. ctest starts the longest tests first when it knows
# their costs: a fresh build tree has none, so it is seeded from scripts/test_costs.txt (each long
# test's seconds in each tree in an earlier run; a test it does not list just starts later).
set -euo pipefail
cd "$(dirname "$0")/.."
# What the builds need first; the checkers, peers and the virtual X server install while the
# optimised tree builds, and the first test waits for them. (Never stopped halfway: a package
# manager killed mid-install leaves the machine's packages broken.)
bash scripts/deps.sh build
mkdir -p build
nice -n 10 bash scripts/deps.sh all > build/deps-all.log 2>&1 &
deps_pid=$!
# The organ models' published release is their download default: tests serve what they download
# from loopback servers of their own, so the run turns the default off (an empty base address) and
# no test can reach a model host by accident.
export QRV_MODEL_BASE_URL=
jobs=${QRV_JOBS:-$(nproc)}
# The sanitizer builds run each test several times slower and several times larger (a GPU or
# network test under AddressSanitizer holds gigabytes): half as many at a time keeps the machine
# out of swap-less memory exhaustion and the runaway-work limits meaningful.
san_jobs=$(( jobs > 1 ? jobs / 2 : 1 ))
side_jobs=$(( jobs > 3 ? jobs / 4 : 1 ))
# What a build finishes with after its tests: the steps left then are the largest test sources, up
# to 1.5 GB a compile under a sanitizer, so the jobs are held to what the memory fits.
mem_gb=$(awk '/^MemTotal:/ {print int($2 / 1048576)}' /proc/meminfo)
fit_jobs=$(( mem_gb * 2 / 3 > 0 ? mem_gb * 2 / 3 : 1 ))
finish_jobs=$(( jobs < fit_jobs ? jobs : fit_jobs ))
status=0
stage_start=$SECONDS
stage_done() { echo "   ($1: $(( (SECONDS - stage_start) / 60 )) min $(( (SECONDS - stage_start) % 60 )) s)"; stage_start=$SECONDS; }

# What failed, kept for the end of the run: a long run's log is read from its end, so the end
# names every failed test of every stage with the last lines of its output.
failures=$(mktemp)
# A test's cost differs by tree (ThreadSanitizer slows some tests fifty times, others twice), so
# each tree is seeded with its own column: name, then seconds in release, asan, tsan and clang.
seed_costs() {  # seed_costs BUILD_DIR
  local dir=$1 col
  case "${dir##*/}" in
    asan) col=3 ;;
    tsan) col=4 ;;
    clang) col=5 ;;
    *) col=2 ;;
  esac
  awk -v c="$col" '!/^#/ && NF >= c && $c != "-" { print $1, 1, $c }' scripts/test_costs.txt \
    > "$dir/Testing/Temporary/CTestCostData.txt"
}
run_ctest() {  # run_ctest BUILD_DIR JOBS [ctest args...]
  local dir=$1 n=$2; shift 2
  mkdir -p "$dir/Testing/Temporary"
  [ -s "$dir/Testing/Temporary/CTestCostData.txt" ] || seed_costs "$dir"
  if ! (cd "$dir" && ctest --output-on-failure -j "$n" "$@"); then
    status=1
    python3 scripts/failed_tests.py "$dir" "$*" >> "$failures" || echo "in $dir ($*): ctest failed" >> "$failures"
  fi
}

# The checks of the real viewer run a second time when they fail: a window manager or the X server
# under a loaded machine now and then drops a request. A check that fails twice fails the run; one
# that passed only the second time is named at the end of the run.
flaky=$(mktemp)
run_gui_ctest() {  # run_gui_ctest BUILD_DIR JOBS
  local dir=$1 n=$2 out
  out=$(mktemp)
  run_ctest "$dir" "$n" -L gui --repeat until-pass:2 > "$out" 2>&1
  cat "$out"
  grep -E '\*\*\*(Failed|Timeout|Exception)' "$out" | sed "s|^|in $dir: |" >> "$flaky" || true
  rm -f "$out"
}

side_pid=
# (An if, not `&&`: under errexit a failing last command of an && list in the trap would become
# the exit status of the whole run.)
tidy_pid=
trap 'for p in "$side_pid" "$tidy_pid"; do if [ -n "$p" ]; then kill -TERM -- "-$p" 2>/dev/null || true; fi; done' EXIT
# The background build is also the first the kernel stops when memory runs out: a sanitizer stage
# starts with its longest tests, and several of them (the networks on the GPU and the host) hold
# gigabytes at once beside the build's compiles. A compile stopped that way is run again by
# side_finish; a test stopped that way would fail the run.
side_build() {  # side_build KIND: starts one tree's build in the background, at idle priority
  local kind=$1
  QRV_JOBS=$side_jobs setsid nice -n 19 ionice -c 3 \
    bash -c 'echo 1000 > /proc/self/oom_score_adj; exec bash scripts/build.sh "$1"' side "$kind" \
    > "build/side-$kind.log" 2>&1 &
  side_pid=$!
}
side_finish() {  # side_finish KIND: stops the background build and finishes it with the cores memory allows
  local kind=$1 n=$finish_jobs
  kill -TERM -- "-$side_pid" 2>/dev/null || true
  wait "$side_pid" || true
  side_pid=
  # ninja records a step only once it succeeded, so the steps stopped halfway are run again.
  grep -i -B2 -A6 "warning:" "build/side-$kind.log" || true
  # The clang tree is optimised without a sanitizer: its compiles are the size of the optimised
  # tree's, which builds with every job.
  if [ "$kind" = clang ]; then n=$jobs; fi
  QRV_JOBS=$n bash scripts/build.sh "$kind"
}

echo "== layout of the sources (clang-format-19 with .clang-format)"
# Every tracked C and C++ file: the tree was laid out once, so any difference is a change that
# skipped clang-format (a fresh clone has no notion of "changed files" to narrow this to).
if ! command -v clang-format-19 >/dev/null; then
  echo "clang-format-19 is missing (apt-get install clang-format-19)" | tee -a "$failures"
  status=1
else
  unformatted=$(git ls-files -z '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' '*.inl' |
    xargs -0 -r -n 50 -P "$jobs" clang-format-19 --dry-run 2>&1 |
    grep -oE '^[^:]+:[0-9]+:[0-9]+: (warning|error)' | cut -d: -f1 | sort -u || true)
  if [ -n "$unformatted" ]; then
    { echo "these files differ from clang-format-19's layout (run clang-format-19 -i on them):"; echo "$unformatted"; } |
      tee -a "$failures"
    status=1
  fi
fi
stage_done "layout check"

# clang-tidy over src/ needs only the clang tree's compile database and its generated shader
# headers (the rest of its build comes later): it runs beside every stage from here on at the
# lowest CPU and I/O priority with a few jobs, taking the cores the stages leave idle; once the
# last background build is done it takes that build's jobs, and what is left when the tests end
# runs with as many jobs as the memory fits. Its results are cached per unit (scripts/tidy.py), so
# on a machine that ran it before only the changed units are checked again.
cmake -S . -B build/clang -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang-19 \
  -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
cmake --build build/clang -j "$jobs" --target qrv_gpu_shaders qrv_window_shaders >/dev/null
# (a copy: the clang tree's configure step rewrites its own database while tidy reads this one)
mkdir -p build/tidy
cp build/clang/compile_commands.json build/tidy/
tidy_log=build/tidy.log
tidy_start=$SECONDS
tidy_jobs=$(( jobs > 7 ? jobs / 8 : 1 ))
tidy_width=build/tidy/jobs
echo "$tidy_jobs" > "$tidy_width"
QRV_TIDY_DB=build/tidy QRV_JOBS=$tidy_jobs QRV_TIDY_JOBS_FILE=$PWD/$tidy_width setsid nice -n 19 ionice -c 3 bash scripts/tidy.sh > "$tidy_log" 2>&1 &
tidy_pid=$!

echo "== optimised build"
bash scripts/build.sh release
if ! wait "$deps_pid"; then
  cat build/deps-all.log
  echo "error: installing the test run's packages failed (scripts/deps.sh all)" >&2
  exit 1
fi
# The optimised tree was configured before the test run's packages were in: configured again, it
# finds the programs its tests look for at configure time (node and npm for the MCP client tests).
cmake -S . -B build/release >/dev/null
side_build asan
run_ctest build/release "$jobs" -LE gui
stage_done "optimised tests"
run_gui_ctest build/release "$jobs"
stage_done "optimised viewer checks under Xvfb"
side_finish asan
stage_done "rest of the AddressSanitizer build"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer (every test but the slow ones)"
side_build tsan
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The networks' largest tests hold 2 to 5 GB each here, and as the longest they would all start
# at once: they share a budget of gigabytes (their requests are in tests/memory_heavy.cmake), about
# 5/12 of the memory and never less than the largest request.
mem_budget=$(( mem_gb * 5 / 12 > 5 ? mem_gb * 5 / 12 : 5 ))
printf '{"version": {"major": 1, "minor": 0}, "local": [{"memory_gb": [{"id": "0", "slots": %d}]}]}\n' \
  "$mem_budget" > build/asan/memory.json
run_ctest build/asan "$san_jobs" -LE "slow|gui" --resource-spec-file "$PWD/build/asan/memory.json"
stage_done "AddressSanitizer tests"
run_gui_ctest build/asan "$san_jobs"
stage_done "AddressSanitizer viewer checks under Xvfb"
unset ASAN_OPTIONS UBSAN_OPTIONS
side_finish tsan
stage_done "rest of the ThreadSanitizer build"

echo "== ThreadSanitizer (every test but the slow ones)"
side_build clang
# The suppressions are read by every process under test, some of which run as the unprivileged
# user (the permission checks), who may not enter the clone's folder (a clone in /root): they are
# read from a copy that anyone may read.
tsan_supp=$(mktemp /tmp/qrv-tsan-XXXXXX.supp)
cp scripts/tsan.supp "$tsan_supp"
chmod 644 "$tsan_supp"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$tsan_supp"
run_ctest build/tsan "$san_jobs" -LE "slow|gui"
stage_done "ThreadSanitizer tests"
run_gui_ctest build/tsan "$san_jobs"
stage_done "ThreadSanitizer viewer checks under Xvfb"
unset TSAN_OPTIONS
rm -f "$tsan_supp"
side_finish clang
stage_done "rest of the clang-19 build"
echo "$side_jobs" > "$tidy_width"

echo "== clang-19 (every test but the slow ones)"
run_ctest build/clang "$jobs" -LE "slow|gui"
run_gui_ctest build/clang "$jobs"
stage_done "clang-19 tests"

echo "== clang-tidy-19 over src/"
# Its largest unit takes 0.72 GB, half the largest finishing compile: a third more jobs than a
# finishing build still leaves room.
tidy_finish=$(( mem_gb * 8 / 9 > 0 ? mem_gb * 8 / 9 : 1 ))
echo "$(( jobs < tidy_finish ? jobs : tidy_finish ))" > "$tidy_width"
tidy_status=0
wait "$tidy_pid" || tidy_status=$?
tidy_pid=
if [ "$tidy_status" -ne 0 ]; then
  tail -n 200 "$tidy_log"
  { echo "clang-tidy found these (see $tidy_log):"; grep -E "(warning|error):" "$tidy_log" | head -n 50; } >> "$failures"
  status=1
fi
grep "^tidy: " "$tidy_log" || true  # how many units came from the result cache
echo "   (clang-tidy: $(( (SECONDS - tidy_start) / 60 )) min $(( (SECONDS - tidy_start) % 60 )) s after it started)"
stage_done "waiting for clang-tidy"

if [ -s "$flaky" ]; then
  echo "== viewer checks that failed once and were run again (their first run's line)"
  cat "$flaky"
fi
rm -f "$flaky"
if [ "$status" -ne 0 ]; then
  echo "== what failed"
  cat "$failures"
  echo "some tests failed" >&2
fi
rm -f "$failures"
exit "$status"
