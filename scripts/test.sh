#!/usr/bin/env bash
# Builds the sanitizer configuration and runs the whole test suite.
set -euo pipefail
source "$(dirname "$0")/env.sh"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
bash "$RELVANE_ROOT/scripts/build.sh" asan
cd "$RELVANE_ROOT/build/asan"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$RELVANE_ROOT/scripts/lsan.supp}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest -j "$JOBS" --output-on-failure --timeout 300 "$@"
