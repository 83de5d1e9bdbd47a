#!/usr/bin/env bash
# Soak run: 10 minutes per store (memory, then the key-value store) of mixed
# produce/consume/ack at 32 connections against a Release build of parvox on
# loopback; stops by itself. Builds the binary first when it is missing.
#
#   bench/soak/run.sh                  # 600 s per store
#   bench/soak/run.sh --seconds 120    # a short run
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
exec timeout 3600 python3 -B "$root/bench/soak/soak.py" --binary "$bin" "$@"
