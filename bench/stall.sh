#!/usr/bin/env bash
# What a stalled device link makes the gateway hold: builds the release
# gateway and bench/stallbench, then runs callers whose uploads end by a
# short deadline behind a large upload to a device that has stopped reading,
# printing the gateway's RSS every 10 s and once the device reads again.
# GATEWAY_BIN runs another gateway binary, for a before/after comparison.
#
#   bash bench/stall.sh [seconds=40] [callers=8]
set -euo pipefail
source "$(dirname "$0")/../scripts/env.sh"
source "$(dirname "$0")/common.sh"
harness_build stallbench
"$build/bench/stallbench" "${1:-40}" "${2:-8}"
