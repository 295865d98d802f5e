#!/usr/bin/env bash
# Builds the fuzz targets (tests/fuzz, clang with libFuzzer, ASan and UBSan,
# in build/fuzz) and runs them: every target, or the one named, for the
# given number of seconds each (default 20; 0 only replays the corpus).
# Each run starts from the committed corpus tests/fuzz/corpus/<target> and
# the inputs it found so far (build/fuzz/corpus/<target>); a crash or a
# broken check stops with its input in build/fuzz/crashes/<target>/.
# Extra libFuzzer options go in FUZZ_ARGS (e.g. FUZZ_ARGS=-runs=10000000).
#   usage: scripts/fuzz.sh [target|all] [seconds]
set -euo pipefail
source "$(dirname "$0")/env.sh"
target="${1:-all}"
seconds="${2:-20}"
src="$RELVANE_ROOT/tests/fuzz"
dir="$RELVANE_ROOT/build/fuzz"

cxx="${FUZZ_CXX:-clang++-16}"
cmake -S "$RELVANE_ROOT" -B "$dir" -G Ninja -DRELVANE_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
if [ "$target" = all ]; then
  cmake --build "$dir" -j "$JOBS"
  targets=()
  for f in "$src"/*.cpp; do targets+=("$(basename "$f" .cpp)"); done
else
  [ -f "$src/$target.cpp" ] || { echo "no fuzz target $target (tests/fuzz/$target.cpp)" >&2; exit 2; }
  cmake --build "$dir" -j "$JOBS" --target "fuzz_$target"
  targets=("$target")
fi

# A smaller quarantine than the default 256 MB: freed blocks are reused
# sooner, so every run does not fault in fresh pages (about twice the
# executions per second); use-after-free within a run is still caught.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:quarantine_size_mb=16}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$RELVANE_ROOT/scripts/lsan.supp}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# One target's run; its output goes to build/fuzz/<target>.log.
run_one() {
  local t="$1" work="$dir/corpus/$1" crashes="$dir/crashes/$1"
  mkdir -p "$work" "$crashes" "$src/corpus/$t"
  local args=(-timeout=25 -rss_limit_mb=2048 -artifact_prefix="$crashes/")
  if [ "$seconds" = 0 ]; then args+=(-runs=0); else args+=(-max_total_time="$seconds" -print_final_stats=1); fi
  # A target's own dictionary, else the one of the device protocol.
  if [ -f "$src/$t.dict" ]; then args+=(-dict="$src/$t.dict"); else args+=(-dict="$src/protocol.dict"); fi
  # shellcheck disable=SC2086
  "$dir/fuzz_$t" "${args[@]}" ${FUZZ_ARGS:-} "$work" "$src/corpus/$t" >"$dir/$t.log" 2>&1
}

# The targets run side by side, JOBS at a time (each is single-threaded), so
# CI's short runs cost the wall time of all of them divided by its cores.
echo "fuzz: ${#targets[@]} targets, ${seconds}s each, $JOBS at a time"
declare -A pid_of
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n || true; done
  run_one "$t" &
  pid_of[$t]=$!
done

failed=()
for t in "${targets[@]}"; do
  log="$dir/$t.log"
  if wait "${pid_of[$t]}"; then
    # Executions, coverage and corpus of the run's last status line.
    echo "fuzz $t: $(grep -E '^#[0-9]+' "$log" | tail -n 1 |
      grep -oE '^#[0-9]+|cov: [0-9]+|ft: [0-9]+|corp: [0-9]+/[^ ]+' | tr '\n' ' ')"
  else
    echo "fuzz $t FAILED; log: $log, inputs: $dir/crashes/$t" >&2
    tail -n 40 "$log" >&2
    failed+=("$t")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: ${#failed[@]} of ${#targets[@]} targets failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} targets ran without a finding"
