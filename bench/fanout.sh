#!/usr/bin/env bash
# The cost of a multi-device call by the number of its devices: RebootMulti
# through gRPC to 100, 250, 500 and 1,000 devsim devices (plain TCP), the
# median wall time of RUNS calls after a warm-up and the gateway's CPU time per
# device over them (loadctl fanout --pid), for one or more gateway builds taken
# in turns on the same devices' machine.
#
#   bash bench/fanout.sh                        # this tree's release build
#   GATEWAYS="before=/path/relvane after=build/bench/relvane" ROUNDS=3 bash bench/fanout.sh
#
# Settings (environment): GATEWAYS (label=binary pairs; by default this tree's
# build), COUNTS="100 250 500 1000" (the calls' device counts; DEVICES, the
# largest, are connected), RUNS=15, ROUNDS=1 (turns over GATEWAYS),
# FANOUT_CALL=reboot, GATEWAY_CPUS=0,1, DEVSIM_CPUS=2,3 (devsim and loadctl),
# BENCH_BIN=DIR (loadctl and devsim of an earlier build instead of building).
# Only loopback addresses are used.
set -euo pipefail
source "$(dirname "$0")/../scripts/env.sh"
source "$(dirname "$0")/common.sh"

COUNTS="${COUNTS:-100 250 500 1000}"
RUNS="${RUNS:-15}"
ROUNDS="${ROUNDS:-1}"
FANOUT_CALL="${FANOUT_CALL:-reboot}"
GATEWAY_CPUS="${GATEWAY_CPUS:-0,1}"
DEVSIM_CPUS="${DEVSIM_CPUS:-2,3}"
DEVICES=0
for n in $COUNTS; do [ "$n" -gt "$DEVICES" ] && DEVICES=$n; done

ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

bench_build relvane loadctl devsim_tool
loadctl="$build/bench/loadctl"
devsim_bin="$build/devsim"
GATEWAYS="${GATEWAYS:-this=$build/relvane}"

work="$(mktemp -d /tmp/relvane-fanout-XXXXXX)"
gw_pid=""
devsim_pid=""
cleanup() {
  [ -n "$devsim_pid" ] && kill "$devsim_pid" 2>/dev/null || true
  [ -n "$gw_pid" ] && kill "$gw_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
"$loadctl" certs "$work/cert"

ctl() { taskset -c "$DEVSIM_CPUS" "$loadctl" -p "$rpc_port" --ca "$work/cert/ca.crt" "$@"; }

echo "== Fan-out by device count: gateway pinned to CPUs $GATEWAY_CPUS, devsim and loadctl on CPUs $DEVSIM_CPUS =="
echo "  cpus: $(nproc), load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '  %-8s %6s %8s %12s %16s %s\n' build round devices "median ms" "CPU us/device" "load"
for round in $(seq 1 "$ROUNDS"); do
  for pair in $GATEWAYS; do
    label="${pair%%=*}"
    bin="${pair#*=}"
    read -r rpc_port dev_port ssl_port < <(free_ports 3)
    cat >"$work/config.json" <<EOF
{
  "cert": {"dir": "$work/cert", "ca_cert": "ca.crt", "ca_key": "ca_key.pem", "server_cert": "server.crt",
           "server_key": "server_key.pem", "master_ca_cert": "master_ca.crt", "gateway_cert": "gateway.crt",
           "gateway_key": "gateway_key.pem"},
  "device_server": {"ip": "127.0.0.1", "port": $dev_port, "ssl_port": $ssl_port, "reconnect_interval": 30000},
  "timeout": {"cmd": 5000, "long_cmd": 10000, "input_cmd": 10000, "face_input_cmd": 60000, "upgrade_cmd": 30000,
              "keep_alive": 32000},
  "rpc_server": {"ip": "localhost", "port": $rpc_port, "max_recv_size": 75497472},
  "master_gateway": {"use": false, "ip": "", "port": 4010},
  "log": {"level": ${LOG_LEVEL:-1}, "use_file": false, "filename": "$work/logs/sdk", "max_size_MB": 100, "max_days": 30,
          "max_backups": 100}
}
EOF
    (cd "$work" && exec taskset -c "$GATEWAY_CPUS" "$bin" -f "$work/config.json" >"$work/gateway.log" 2>&1) &
    gw_pid=$!
    for _ in $(seq 1 100); do
      ctl count >/dev/null 2>&1 && break
      sleep 0.2
    done
    ctl allow-all
    taskset -c "$DEVSIM_CPUS" "$devsim_bin" --port "$dev_port" --count "$DEVICES" --base-id 100000 \
      --connect-rate 2000 -q >"$work/devsim.log" 2>&1 &
    devsim_pid=$!
    ctl wait "$DEVICES" 120 >/dev/null
    sleep 2
    for n in $COUNTS; do
      ctl fanout "$n" "$RUNS" "$FANOUT_CALL" --pid "$gw_pid" >"$work/fanout.txt"
      ms="$(awk '/devices='"$n"' / {for (i = 1; i <= NF; i++) if ($i ~ /^median_ms=/) {sub("median_ms=", "", $i); print $i}}' "$work/fanout.txt")"
      cpu="$(awk -F= '/gateway_cpu_us_per_device/ {print $2}' "$work/fanout.txt")"
      printf '  %-8s %6d %8d %12s %16s %s\n' "$label" "$round" "$n" "$ms" "$cpu" "$(cut -d' ' -f1 /proc/loadavg)"
    done
    kill "$devsim_pid" 2>/dev/null || true
    wait "$devsim_pid" 2>/dev/null || true
    devsim_pid=""
    kill "$gw_pid" 2>/dev/null || true
    wait "$gw_pid" 2>/dev/null || true
    gw_pid=""
  done
done
