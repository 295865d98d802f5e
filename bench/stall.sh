#!/usr/bin/env bash
# What a stalled device link makes the gateway hold: builds the release
# gateway and bench/stallbench, then runs callers whose uploads end by a
# short deadline behind a large upload to a device that has stopped reading,
# printing the gateway's RSS every 10 s and once the device reads again.
# A gateway binary given as the third argument is run instead of this
# build's (to compare with another build).
#
#   bash bench/stall.sh [seconds=40] [callers=8] [gateway binary]
set -euo pipefail
source "$(dirname "$0")/../scripts/env.sh"
build="$RELVANE_ROOT/build/userbench"
cmake -S "$RELVANE_ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" -j "$JOBS" --target relvane stallbench
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
"$build/bench/stallbench" "${1:-40}" "${2:-8}" ${3:+"$3"}
