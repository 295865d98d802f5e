# Sourced by the bench scripts (after scripts/env.sh).

# free_ports N prints N loopback ports free at the moment, each bound once
# and let go.
free_ports() {
  /usr/bin/python3 - "$1" <<'PY'
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
PY
}

# harness_build TARGET sets `build` to the release tree, tests' harness
# included, of the benchmarks that start the gateway through that harness
# (userbench, masterbench, stallbench), builds the gateway and TARGET there,
# and raises the limit of open files.
harness_build() {
  build="$RELVANE_ROOT/build/harness"
  cmake -S "$RELVANE_ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON >/dev/null
  cmake --build "$build" -j "$JOBS" --target relvane "$1"
  ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
}

# bench_build TARGET... sets `build` to the tree the binaries are run from:
# BENCH_BIN when given (an earlier build's binaries), else the release tree
# build/bench, built without the tests for the targets named (g++ 12 reports
# false -Wrestrict and similar warnings only at -O3, which must not stop a
# measurement build).
bench_build() {
  build="$RELVANE_ROOT/build/bench"
  if [ -n "${BENCH_BIN:-}" ]; then
    build="$BENCH_BIN"
    return
  fi
  cmake -S "$RELVANE_ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    "-DCMAKE_CXX_FLAGS=-Wno-error=restrict -Wno-error=free-nonheap-object -Wno-error=array-bounds -Wno-error=stringop-overflow" \
    >/dev/null
  cmake --build "$build" -j "$JOBS" --target "$@" >/dev/null
}
