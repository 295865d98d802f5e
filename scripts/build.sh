#!/usr/bin/env bash
# Builds one configuration: release (default), asan, or tsan (ThreadSanitizer;
# see scripts/tsan.sh). Further arguments name the targets to build (all by
# default).
set -euo pipefail
source "$(dirname "$0")/env.sh"
kind="${1:-release}"
case "$kind" in
  release) dir="$RELVANE_ROOT/build/release"; flags=(-DCMAKE_BUILD_TYPE=Release) ;;
  asan)    dir="$RELVANE_ROOT/build/asan"; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DRELVANE_SANITIZE=ON) ;;
  tsan)    dir="$RELVANE_ROOT/build/tsan"; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DRELVANE_TSAN=ON) ;;
  *) echo "usage: build.sh [release|asan|tsan] [target...]" >&2; exit 2 ;;
esac
shift || true
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake -S "$RELVANE_ROOT" -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$JOBS" "${targets[@]}"
