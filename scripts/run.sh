#!/usr/bin/env bash
# The main job: install what is missing, build the optimised programs and run them.
#   run.sh            the built-in default: the synthetic phantom study, generated once into the
#                     per-user data folder, and a summary of it
#   run.sh ARGS...    runs qrv-dev with these arguments
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh release
dev=./build/release/qrv-dev
if [ "$#" -gt 0 ]; then
  exec "$dev" "$@"
fi

study="${XDG_DATA_HOME:-$HOME/.local/share}/quorvia/phantom"
# The treatment record is the study's last file: with it in place an earlier run finished.
if [ -f "$study/RT_record_synth.dcm" ]; then
  echo "phantom study already in $study ($(find "$study" -maxdepth 1 -name '*.dcm' | wc -l) DICOM files)" >&2
  exit 0
fi
exec "$dev" gen-test-data "$study"
