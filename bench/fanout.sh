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

devsim_bench_setup fanout

echo "== Fan-out by device count: gateway pinned to CPUs $GATEWAY_CPUS, devsim and loadctl on CPUs $DEVSIM_CPUS =="
echo "  cpus: $(nproc), load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '  %-8s %6s %8s %12s %16s %s\n' build round devices "median ms" "CPU us/device" "load"
for round in $(seq 1 "$ROUNDS"); do
  for pair in $GATEWAYS; do
    label="${pair%%=*}"
    bin="${pair#*=}"
    start_devsim_gateway "$bin" 120 --connect-rate 2000
    sleep 2
    for n in $COUNTS; do
      ctl fanout "$n" "$RUNS" "$FANOUT_CALL" --pid "$gw_pid" >"$work/fanout.txt"
      ms="$(awk '/devices='"$n"' / {for (i = 1; i <= NF; i++) if ($i ~ /^median_ms=/) {sub("median_ms=", "", $i); print $i}}' "$work/fanout.txt")"
      cpu="$(awk -F= '/gateway_cpu_us_per_device/ {print $2}' "$work/fanout.txt")"
      printf '  %-8s %6d %8d %12s %16s %s\n' "$label" "$round" "$n" "$ms" "$cpu" "$(cut -d' ' -f1 /proc/loadavg)"
    done
    stop_devsim_gateway
  done
done
