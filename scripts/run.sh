#!/usr/bin/env bash
# The main job: install what building and running the programs needs, build the three optimised
# programs (not the tests: scripts/test.sh installs and builds those) and run them.
#   run.sh            the built-in default: the synthetic phantom study, generated once into the
#                     per-user data folder and opened in the viewer when a display is present
#                     (else loaded as the viewer loads a folder, and printed)
#   run.sh DIR        loads DIR instead and prints it
#   run.sh CMD ARGS   runs `qrv-dev CMD ARGS` (see `run.sh help`)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh programs >&2
bash scripts/build.sh programs >&2  # standard output carries only the JSON
dev=./build/programs/qrv-dev

if [ "$#" -eq 1 ] && [ -d "$1" ]; then
  exec "$dev" load "$1"
fi
if [ "$#" -gt 0 ]; then
  exec "$dev" "$@"
fi

study="${XDG_DATA_HOME:-$HOME/.local/share}/quorvia/phantom"
# The treatment record is the study's last file: with it in place an earlier run finished.
if [ ! -f "$study/RT_record_synth.dcm" ]; then
  "$dev" gen-test-data "$study" >&2
fi
# With a display the viewer opens on it; without one the study is printed as before.
if [ -n "${DISPLAY:-}" ]; then
  exec ./build/programs/quorvia "$study"
fi
echo "run.sh: no display, so the study is printed; bash scripts/viewer_screenshot.sh runs the viewer on it under xvfb-run and writes viewer.png" >&2
exec "$dev" load "$study"
