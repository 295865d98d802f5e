#!/usr/bin/env bash
# The random load by hand: the release gateway with 32 devsim devices (8 that
# answer, 8 silent, 8 that drop their links, 8 that fragment every packet),
# and bench/randload driving random calls over every RPC for LOAD_SECS, then
# sampling for AFTER_SECS more. Everything runs in a private network
# namespace of its own (loopback only): a random request may name any
# address, and nothing the gateway does with it can leave this host.
#
#   bash bench/randload.sh
#
# Settings (environment): LOAD_SECS=600, AFTER_SECS=60, CALLERS=24,
# CHANNELS=4, INTERVAL=10, SEED=1, LOG_LEVEL=3 (the gateway's), LARGE_SHARE,
# MAX_REQUEST_MIB, BENCH_BIN=DIR (binaries of an earlier build: relvane,
# devsim, bench/randload), GATEWAY_BIN (another gateway build run with the
# same tools), GATEWAY_ENV (environment of the gateway alone, e.g.
# "MALLOC_ARENA_MAX=2"), PROFILE=heaptrack|massif (run the gateway under the
# heap profiler; its output lands in OUT_DIR), OUT_DIR (kept: the gateway's
# log, devsim logs, the profile; default a temporary directory).
set -euo pipefail
source "$(dirname "$0")/../scripts/env.sh"

if [ -z "${RELVANE_RANDLOAD_NETNS:-}" ]; then
  # Build outside the namespace, then run the rest inside one.
  build="$RELVANE_ROOT/build/bench"
  if [ -z "${BENCH_BIN:-}" ]; then
    cmake -S "$RELVANE_ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
      "-DCMAKE_CXX_FLAGS=-Wno-error=restrict -Wno-error=free-nonheap-object -Wno-error=array-bounds -Wno-error=stringop-overflow" \
      >/dev/null
    cmake --build "$build" -j "$JOBS" --target relvane devsim_tool randload loadctl >/dev/null
    export BENCH_BIN="$build"
  fi
  export RELVANE_RANDLOAD_NETNS=1
  exec unshare -n -- bash "$0" "$@"
fi

ip link set lo up
bin="$(cd "$BENCH_BIN" && pwd)"
gateway_bin="${GATEWAY_BIN:-$bin/relvane}"
loadctl="$bin/bench/loadctl"
randload="$bin/bench/randload"
devsim_bin="$bin/devsim"
out="${OUT_DIR:-$(mktemp -d /tmp/relvane-randload-XXXXXX)}"
mkdir -p "$out"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

pids=()
gw_pid=""
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ -n "$gw_pid" ]; then kill "$gw_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
}
trap cleanup EXIT

"$loadctl" certs "$out/cert" >/dev/null
read -r rpc_port dev_port ssl_port < <(/usr/bin/python3 - <<'PY'
import socket
socks = []
for _ in range(3):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
PY
)
cat >"$out/config.json" <<JSON
{
  "cert": {"dir": "$out/cert", "ca_cert": "ca.crt", "ca_key": "ca_key.pem", "server_cert": "server.crt",
           "server_key": "server_key.pem", "master_ca_cert": "master_ca.crt", "gateway_cert": "gateway.crt",
           "gateway_key": "gateway_key.pem"},
  "device_server": {"ip": "127.0.0.1", "port": $dev_port, "ssl_port": $ssl_port, "reconnect_interval": 2000},
  "timeout": {"cmd": 5000, "long_cmd": 10000, "input_cmd": 10000, "face_input_cmd": 60000, "upgrade_cmd": 30000,
              "keep_alive": 32000},
  "rpc_server": {"ip": "localhost", "port": $rpc_port, "max_recv_size": 75497472},
  "master_gateway": {"use": false, "ip": "", "port": 4010},
  "log": {"level": ${LOG_LEVEL:-3}, "use_file": false, "filename": "$out/logs/sdk", "max_size_MB": 100,
          "max_days": 30, "max_backups": 100}
}
JSON

wrap=()
case "${PROFILE:-}" in
  heaptrack) wrap=(heaptrack -o "$out/heaptrack") ;;
  massif) wrap=(valgrind --tool=massif --massif-out-file="$out/massif.out") ;;
  "") ;;
  *) echo "PROFILE is heaptrack or massif" >&2; exit 2 ;;
esac
# shellcheck disable=SC2086
(cd "$out" && exec env ${GATEWAY_ENV:-} "${wrap[@]}" "$gateway_bin" -f "$out/config.json" >"$out/gateway.log" 2>&1) &
gw_pid=$!
for _ in $(seq 1 300); do
  "$loadctl" -p "$rpc_port" --ca "$out/cert/ca.crt" count >/dev/null 2>&1 && break
  sleep 0.2
done
"$loadctl" -p "$rpc_port" --ca "$out/cert/ca.crt" allow-all
# The gateway's own process (under a profiler, its child).
real_pid="$gw_pid"
if [ -n "${PROFILE:-}" ]; then
  for _ in $(seq 1 50); do
    real_pid="$(pgrep -P "$gw_pid" -x "$(basename "$gateway_bin" | cut -c1-15)" | head -1 || true)"
    [ -n "$real_pid" ] && break
    real_pid="$gw_pid"
    sleep 0.2
  done
fi

start_devsim() {
  local name="$1"
  shift
  "$devsim_bin" --port "$dev_port" --count 8 --reconnect-ms 500 -q "$@" >"$out/devsim-$name.log" 2>&1 &
  pids+=($!)
}
start_devsim answer --base-id 1001
start_devsim silent --base-id 2001 --latency-ms 600000
start_devsim drop --base-id 3001 --drop-interval 2 --drop-percent 25
start_devsim fragment --base-id 4001 --max-packet 512 --reply-max-packet 300
"$loadctl" -p "$rpc_port" --ca "$out/cert/ca.crt" wait 32 60 >/dev/null || echo "(not all 32 devices connected)"

echo "== Random load: ${LOAD_SECS:-600} s over every RPC, ${CALLERS:-24} callers, then ${AFTER_SECS:-60} s idle =="
echo "   gateway: $gateway_bin ${GATEWAY_ENV:-} ${PROFILE:+(under $PROFILE)}; output in $out"
"$randload" -p "$rpc_port" --ca "$out/cert/ca.crt" --devices 1001-1008,2001-2008,3001-3008,4001-4008 \
  --secs "${LOAD_SECS:-600}" --after "${AFTER_SECS:-60}" --callers "${CALLERS:-24}" --channels "${CHANNELS:-4}" \
  --interval "${INTERVAL:-10}" --seed "${SEED:-1}" --pid "$real_pid" --log "$out/gateway.log" \
  ${LARGE_SHARE:+--large-share "$LARGE_SHARE"} ${MAX_REQUEST_MIB:+--max-request-mib "$MAX_REQUEST_MIB"}

if [ -n "${PROFILE:-}" ]; then
  # The heap as the load left it: the gateway is stopped without its own
  # shutdown, so whatever it still held counts as held ("leaked").
  kill -KILL "$real_pid" 2>/dev/null || true
  wait "$gw_pid" 2>/dev/null || true
  gw_pid=""
  case "$PROFILE" in
    heaptrack)
      f="$(ls "$out"/heaptrack*.zst "$out"/heaptrack*.gz 2>/dev/null | head -1)"
      [ -n "$f" ] && heaptrack_print -f "$f" -p 1 -a 1 -T 1 -l 1 -n 15 -s 12 >"$out/heaptrack.txt" 2>&1 &&
        echo "heaptrack: $out/heaptrack.txt"
      ;;
    massif) ms_print "$out/massif.out" >"$out/massif.txt" 2>&1 && echo "massif: $out/massif.txt" ;;
  esac
fi
