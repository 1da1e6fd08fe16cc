#!/usr/bin/env bash
# viewer_screenshot.sh [DIR [OUT.png]]: runs the viewer on DIR (default: the phantom that run.sh
# generates) on a virtual X server (xvfb-run, Mesa's software Vulkan or OpenGL) and writes a screenshot of
# its window to OUT.png (default: viewer.png), for machines without a display.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-"${XDG_DATA_HOME:-$HOME/.local/share}/quorvia/phantom"}
out=$(realpath -m "${2:-viewer.png}")
# The programs that scripts/run.sh builds, else the test run's optimised tree.
viewer=./build/programs/quorvia
[ -x "$viewer" ] || viewer=./build/release/quorvia
[ -x "$viewer" ] || { echo "viewer_screenshot.sh: build first (bash scripts/run.sh, or bash scripts/build.sh programs)" >&2; exit 1; }
command -v xvfb-run >/dev/null || { echo "viewer_screenshot.sh: xvfb-run is missing (apt-get install xvfb xauth x11-utils imagemagick)" >&2; exit 1; }
xvfb-run -a -s "-screen 0 1920x1080x24" bash -c '
  "$1" "$2" & pid=$!
  id=""
  for _ in $(seq 1 300); do
    id=$(xwininfo -name "Quorvia: Viewer" 2>/dev/null | awk "/Window id/ {print \$4}") || true
    [ -n "$id" ] && break
    sleep 0.1
  done
  [ -n "$id" ] || { kill "$pid"; echo "viewer_screenshot.sh: the window did not open" >&2; exit 1; }
  sleep 3  # the load and a few frames
  import -window "$id" "$3"
  kill "$pid"
  wait "$pid" || true
' _ "$viewer" "$dir" "$out"
echo "wrote $out"
