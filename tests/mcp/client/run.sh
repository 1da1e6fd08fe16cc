#!/usr/bin/env bash
# run.sh WORKDIR [bench | FILE.test.mjs...]: copies the client tests into WORKDIR, installs the
# pinned SDK there with npm ci (again only when the lock file changed) and runs them with
# node --test: the named test files, or every one; with "bench", runs the ping benchmark instead.
set -euo pipefail
src=$(cd "$(dirname "$0")" && pwd)
work=$1
mkdir -p "$work"
cp "$src/package.json" "$src/package-lock.json" "$src"/*.mjs "$work/"
stamp="$work/node_modules/.qrv-lock"
if ! [ -f "$stamp" ] || ! cmp -s "$stamp" "$src/package-lock.json"; then
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$src/package-lock.json" "$stamp"
fi
cd "$work"
if [ "${2:-}" = bench ]; then exec node bench_ping.mjs; fi
if [ $# -gt 1 ]; then
  shift
  exec node --test "${@/#/./}"
fi
exec node --test ./*.test.mjs
