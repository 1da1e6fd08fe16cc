#!/usr/bin/env bash
# build.sh KIND: configures and builds one build tree under build/KIND.
#   programs optimised, only the three programs (quorvia, qrv-mcp, qrv-dev): no tests, no harness,
#            no benchmarks (what scripts/run.sh builds)
#   release  optimised (-O2), benchmarks included
#   asan     AddressSanitizer + UndefinedBehaviorSanitizer, no benchmarks
#   tsan     ThreadSanitizer, test binary only
#   clang    the whole tree with Debian's clang-19 (optimised), the second compiler's warnings
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
jobs=${QRV_JOBS:-$(nproc)}
case "$kind" in
  programs) args=(-DCMAKE_BUILD_TYPE=Release -DQRV_BUILD_TESTS=OFF -DQRV_BUILD_BENCH=OFF) ; targets=(quorvia qrv-mcp qrv-dev) ;;
  release) args=(-DCMAKE_BUILD_TYPE=Release) ; targets=(all) ;;
  asan)    args=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" -DQRV_SANITIZE=address -DQRV_BUILD_BENCH=OFF) ; targets=(all) ;;
  tsan)    args=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" -DQRV_SANITIZE=thread -DQRV_BUILD_BENCH=OFF) ; targets=(qrv_tests) ;;
  clang)   args=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19) ; targets=(all) ;;
  *) echo "usage: build.sh programs|release|asan|tsan|clang" >&2 ; exit 2 ;;
esac
cmake -S . -B "build/$kind" -G Ninja "${args[@]}" >/dev/null
cmake --build "build/$kind" -j "$jobs" --target "${targets[@]}"
