#!/usr/bin/env bash
# Enrolment throughput of the user service: builds the release gateway and
# bench/userbench, then enrols N users with two cards and two fingers each
# into one simulated device and reads them back, printing users per second
# and the gateway's CPU per user.
#
#   bash bench/users.sh [N=10000] [enrol batch=100] [read batch=500]
set -euo pipefail
source "$(dirname "$0")/../scripts/env.sh"
source "$(dirname "$0")/common.sh"
harness_build userbench
"$build/bench/userbench" "${1:-10000}" "${2:-100}" "${3:-500}"
