#!/usr/bin/env bash
# How the gateway logs the end of streams whose client goes away: builds the
# release gateway, devsim and loadctl (bench/common.sh), then RUNS times: a
# fresh gateway at log level 3, 20 devices pushing 20,000 events/s, and one
# client (loadctl unread-streams) with STREAMS real-time streams over
# CHANNELS connections that it never reads; once they are open the client's
# process is stopped (SIGSTOP: its sockets are read no more, so the gateway's
# writes wait in its sockets), and after PAUSE seconds killed (SIGKILL: the
# kernel closes its connections). Each run prints the gateway's lines for a
# stream's end: "The client has ended the realtime monitoring" (an ordinary
# end, one per stream) and error lines, "Cannot send the event" among them.
#
#   bash bench/stream_ends.sh        (RUNS=3 STREAMS=1000 CHANNELS=8 PAUSE=8;
#                                     BENCH_BIN=DIR runs an earlier build's binaries)
# Only loopback addresses are used.
set -euo pipefail
source "$(dirname "$0")/../scripts/env.sh"
source "$(dirname "$0")/common.sh"
RUNS="${RUNS:-3}"
STREAMS="${STREAMS:-1000}"
CHANNELS="${CHANNELS:-8}"
PAUSE="${PAUSE:-8}"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
bench_build relvane loadctl devsim_tool
gateway_bin="${GATEWAY_BIN:-$build/relvane}"
loadctl="$build/bench/loadctl"
work="$(mktemp -d /tmp/relvane-ends-XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
"$loadctl" certs "$work/cert"
for run in $(seq 1 "$RUNS"); do
  read -r rpc dev ssl < <(free_ports 3)
  LOG_LEVEL=3 gateway_config "$work/config.json" "$rpc" "$dev" "$ssl"
  (cd "$work" && exec "$gateway_bin" -f "$work/config.json" >"$work/gateway.log" 2>&1) &
  gp=$!
  pids=("$gp")
  for _ in $(seq 1 100); do "$loadctl" -p "$rpc" --ca "$work/cert/ca.crt" count >/dev/null 2>&1 && break; sleep 0.2; done
  "$loadctl" -p "$rpc" --ca "$work/cert/ca.crt" allow-all
  "$build/devsim" --port "$dev" --count 20 --base-id 700000 --event-rate 20000 -q >"$work/devsim.log" 2>&1 &
  pids+=($!)
  "$loadctl" -p "$rpc" --ca "$work/cert/ca.crt" wait 20 60 >/dev/null
  "$loadctl" -p "$rpc" --ca "$work/cert/ca.crt" unread-streams "$STREAMS" --channels "$CHANNELS" --secs 600 \
    --after 0 >"$work/client.log" 2>&1 &
  up=$!
  pids+=("$up")
  for _ in $(seq 1 600); do grep -q '^unread-streams: ' "$work/client.log" && break; sleep 0.1; done
  kill -STOP "$up"
  sleep "$PAUSE"
  kill -9 "$up"
  wait "$up" 2>/dev/null || true
  sleep 5
  log="$work/gateway.log"
  echo "run $run: $STREAMS streams over $CHANNELS connections, client paused $PAUSE s then killed:" \
    "ended $(grep -c 'The client has ended the realtime monitoring' "$log" || true)," \
    "\"Cannot send the event\" $(grep -c 'Cannot send the event' "$log" || true)," \
    "error lines $(grep -c '^\[ERRO\]' "$log" || true)"
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pids=()
done
