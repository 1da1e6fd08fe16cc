#!/usr/bin/env bash
# build.sh KIND: configures and builds one build tree under build/KIND.
#   release  optimised (-O2), benchmarks included
#   asan     AddressSanitizer + UndefinedBehaviorSanitizer, no benchmarks
#   tsan     ThreadSanitizer, test binary only
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
jobs=${QRV_JOBS:-$(nproc)}
case "$kind" in
  release) args=(-DCMAKE_BUILD_TYPE=Release) ; targets=(all) ;;
  asan)    args=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" -DQRV_SANITIZE=address -DQRV_BUILD_BENCH=OFF) ; targets=(all) ;;
  tsan)    args=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" -DQRV_SANITIZE=thread -DQRV_BUILD_BENCH=OFF) ; targets=(qrv_tests) ;;
  *) echo "usage: build.sh release|asan|tsan" >&2 ; exit 2 ;;
esac
cmake -S . -B "build/$kind" -G Ninja "${args[@]}" >/dev/null
cmake --build "build/$kind" -j "$jobs" --target "${targets[@]}"
