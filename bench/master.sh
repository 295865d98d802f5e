#!/usr/bin/env bash
# Latency of a master's command for a live device beside K silent devices
# whose lines are full: builds the release gateway and bench/masterbench,
# then runs it (loopback only). GATEWAY_BIN runs another gateway binary
# with the same tools, for a before/after comparison.
#
#   bash bench/master.sh [K list=0,8,64] [window s=20] [device time-out ms=3000]
#   bash bench/master.sh end [K=250] [device time-out ms=30000]
#   bash bench/master.sh burst [N=50000] [devices=1500]
set -euo pipefail
source "$(dirname "$0")/../scripts/env.sh"
source "$(dirname "$0")/common.sh"
harness_build masterbench
case "${1:-}" in
  end|burst) "$build/bench/masterbench" "$@" ;;
  *) "$build/bench/masterbench" "${1:-0,8,64}" "${2:-20}" "${3:-3000}" ;;
esac
