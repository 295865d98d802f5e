#!/usr/bin/env bash
# Builds the unit tests with ThreadSanitizer (build/tsan) and runs those that
# open device links: the suites of the test files that make links (scripted
# peers, simulated devices). Reports go to build/tsan/tsan.log; the run fails
# when any is made. Extra arguments go to the test binary (a --gtest_filter
# replaces the suites chosen here).
#
# scripts/tsan.supp silences only the system's libraries (RPC library,
# protobuf, OpenSSL), which are not built with the sanitizer: what the
# sanitizer sees of them is half the story. Never the project's own code.
set -euo pipefail
source "$(dirname "$0")/env.sh"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
bash "$RELVANE_ROOT/scripts/build.sh" tsan unit_tests
cd "$RELVANE_ROOT"
# The suites of every unit test file that opens links.
mapfile -t files < <(grep -rlE 'tests/proto/socket/link_peer.h|tests/support/links.h|devsim/' tests --include='*_test.cpp' |
                     grep -v '^tests/e2e/' | sort)
suites=$(sed -nE 's/^TEST(_F|_P)?\(([A-Za-z0-9_]+),.*/\2/p' "${files[@]}" | sort -u)
filter=""
for s in $suites; do filter+="${filter:+:}$s.*:*/$s.*"; done
log="$RELVANE_ROOT/build/tsan/tsan.log"
: >"$log"
# High-entropy address randomisation leaves the sanitizer no room for its
# shadow memory on some kernels; the run goes without it.
run=()
if command -v setarch >/dev/null; then run=(setarch "$(uname -m)" -R); fi
# Data races only: the lock-order checker trips over the crypto library's
# read-write locks (taken again by a thread that holds them for reading)
# and stops the run.
export TSAN_OPTIONS="${TSAN_OPTIONS:-suppressions=$RELVANE_ROOT/scripts/tsan.supp:detect_deadlocks=0:halt_on_error=0:log_path=$log.part}"
echo "tsan: ${#files[@]} files, $(echo "$suites" | wc -w) suites"
rc=0
"${run[@]}" build/tsan/tests/unit_tests --gtest_filter="$filter" "$@" || rc=$?
cat "$log".part.* >>"$log" 2>/dev/null || true
rm -f "$log".part.*
reports=$(grep -c '^WARNING: ThreadSanitizer' "$log" || true)
echo "tsan: $reports reports (see $log)"
if [ "$reports" != 0 ]; then
  grep '^WARNING: ThreadSanitizer' "$log" | sort | uniq -c
  exit 1
fi
exit "$rc"
