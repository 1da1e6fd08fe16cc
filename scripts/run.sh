#!/usr/bin/env bash
# The main job: install what is missing, build the optimised programs and run them on the
# built-in default.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh release
exec ./build/release/qrv-dev info "$@"
