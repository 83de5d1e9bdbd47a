#!/usr/bin/env bash
# Hostile clients against a Release build of parvox on loopback; about two
# minutes, stops by itself. Builds the binary first when it is missing.
#
#   bench/hostile/run.sh [hostile.py options, e.g. --idle 500 --slow 50]
#
# PARVOX_BIN names another binary; PARVOX_BUILD another build directory.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${PARVOX_BUILD:-$root/build/release}"
bin="${PARVOX_BIN:-$build/parvox}"
if [[ ! -x "$bin" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPARVOX_TESTS=OFF >/dev/null
  ninja -C "$build" -j2 parvox
fi
ulimit -n "$(ulimit -Hn)"
exec timeout 600 python3 -B "$root/bench/hostile/hostile.py" --binary "$bin" "$@"
