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

# gateway_config FILE RPC_PORT DEV_PORT SSL_PORT writes the configuration of
# a gateway under measurement: loopback only, certificates in $work/cert.
# CMD_TIMEOUT (5000 ms), DEVICE_IP (127.0.0.1), RECONNECT_MS (30000),
# RPC_EXTRA (further rpc_server keys, each with its leading comma) and
# LOG_LEVEL (1) change it.
gateway_config() {
  cat >"$1" <<JSON
{
  "cert": {"dir": "$work/cert", "ca_cert": "ca.crt", "ca_key": "ca_key.pem", "server_cert": "server.crt",
           "server_key": "server_key.pem", "master_ca_cert": "master_ca.crt", "gateway_cert": "gateway.crt",
           "gateway_key": "gateway_key.pem"},
  "device_server": {"ip": "${DEVICE_IP-127.0.0.1}", "port": $3, "ssl_port": $4,
                    "reconnect_interval": ${RECONNECT_MS:-30000}},
  "timeout": {"cmd": ${CMD_TIMEOUT:-5000}, "long_cmd": 10000, "input_cmd": 10000, "face_input_cmd": 60000,
              "upgrade_cmd": 30000, "keep_alive": 32000},
  "rpc_server": {"ip": "localhost", "port": $2, "max_recv_size": 75497472${RPC_EXTRA:-}},
  "master_gateway": {"use": false, "ip": "", "port": 4010},
  "log": {"level": ${LOG_LEVEL:-1}, "use_file": false, "filename": "$work/logs/sdk", "max_size_MB": 100, "max_days": 30,
          "max_backups": 100}
}
JSON
}

# The scripts that measure gateways one at a time against devsim devices
# (fanout.sh, upload.sh) share this. devsim_bench_setup NAME builds (or takes
# BENCH_BIN's) relvane, loadctl and devsim, makes the work directory
# (removed at exit, with the gateway and devsim still running) and its
# certificates, and sets GATEWAYS to this tree's gateway unless given.
devsim_bench_setup() {
  bench_build relvane loadctl devsim_tool
  loadctl="$build/bench/loadctl"
  devsim_bin="$build/devsim"
  GATEWAYS="${GATEWAYS:-this=$build/relvane}"
  work="$(mktemp -d "/tmp/relvane-$1-XXXXXX")"
  gw_pid=""
  devsim_pid=""
  trap stop_devsim_gateway_and_clean EXIT
  "$loadctl" certs "$work/cert"
}

# ctl ARGS...: loadctl against the gateway started last, on DEVSIM_CPUS.
ctl() { taskset -c "$DEVSIM_CPUS" "$loadctl" -p "$rpc_port" --ca "$work/cert/ca.crt" "$@"; }

# start_devsim_gateway BINARY WAIT_S DEVSIM_ARGS...: a fresh gateway on free
# ports (on GATEWAY_CPUS, admitting every device) and DEVICES devsim devices
# connected to it within WAIT_S seconds.
start_devsim_gateway() {
  local bin="$1" wait_s="$2"
  shift 2
  read -r rpc_port dev_port ssl_port < <(free_ports 3)
  gateway_config "$work/config.json" "$rpc_port" "$dev_port" "$ssl_port"
  (cd "$work" && exec taskset -c "$GATEWAY_CPUS" "$bin" -f "$work/config.json" >"$work/gateway.log" 2>&1) &
  gw_pid=$!
  for _ in $(seq 1 100); do
    ctl count >/dev/null 2>&1 && break
    sleep 0.2
  done
  ctl allow-all
  taskset -c "$DEVSIM_CPUS" "$devsim_bin" --port "$dev_port" --count "$DEVICES" --base-id 100000 -q "$@" \
    >"$work/devsim.log" 2>&1 &
  devsim_pid=$!
  ctl wait "$DEVICES" "$wait_s" >/dev/null
}

stop_devsim_gateway() {
  [ -n "$devsim_pid" ] && kill "$devsim_pid" 2>/dev/null || true
  [ -n "$devsim_pid" ] && wait "$devsim_pid" 2>/dev/null || true
  devsim_pid=""
  [ -n "$gw_pid" ] && kill "$gw_pid" 2>/dev/null || true
  [ -n "$gw_pid" ] && wait "$gw_pid" 2>/dev/null || true
  gw_pid=""
}

stop_devsim_gateway_and_clean() {
  stop_devsim_gateway
  wait 2>/dev/null || true
  rm -rf "$work"
}
