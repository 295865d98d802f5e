#!/usr/bin/env bash
# Builds one configuration: release (default) or asan.
set -euo pipefail
source "$(dirname "$0")/env.sh"
kind="${1:-release}"
case "$kind" in
  release) dir="$RELVANE_ROOT/build/release"; flags=(-DCMAKE_BUILD_TYPE=Release) ;;
  asan)    dir="$RELVANE_ROOT/build/asan"; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DRELVANE_SANITIZE=ON) ;;
  *) echo "usage: build.sh [release|asan]" >&2; exit 2 ;;
esac
cmake -S "$RELVANE_ROOT" -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$JOBS"
