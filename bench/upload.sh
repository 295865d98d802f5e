#!/usr/bin/env bash
# What one large UpgradeFirmwareMulti costs, for one or more gateway builds
# taken in turns on the same machine (plain TCP device links, gRPC over TLS):
#
#   memory: the gateway with rpc_server.max_request_bytes at 32 MiB and
#     timeout.cmd at 60 s, DEVICES devsim devices that never read (their
#     receive buffer RECV_BUFFER bytes), and one UpgradeFirmwareMulti of MIB MiB
#     to all of them with a deadline, a fresh gateway for each deadline of
#     DEADLINES: the gateway's RSS (/proc/<pid>/status VmRSS) just before the
#     call, its peak while the call runs (sampled every 20 ms), at the call's
#     end and AFTER seconds after it (loadctl upload-memory);
#   time: a fresh gateway, DEVICES devsim devices that read and answer, and
#     RUNS calls of the same upload after a warm-up: the median wall time and
#     the gateway's CPU time per call (loadctl upload-time), once for each
#     device maximum packet size of MAX_PACKETS (0: the devices announce no
#     splitting, one fragment per device).
#
#   bash bench/upload.sh                        # this tree's release build
#   GATEWAYS="before=/path/relvane after=build/bench/relvane" bash bench/upload.sh
#
# Settings (environment): GATEWAYS (label=binary pairs; by default this tree's
# build), PARTS="memory time", DEVICES=64, MIB=8, DEADLINES="10 2 8" (seconds),
# AFTER=4 (seconds), MAX_REQUEST_BYTES=33554432, CMD_TIMEOUT=60000 (ms),
# RECV_BUFFER=4096, RUNS=7, MAX_PACKETS="0 4096", ROUNDS=1 (turns over GATEWAYS),
# GATEWAY_CPUS=0,1, DEVSIM_CPUS=2,3 (devsim and loadctl), LOG_LEVEL=1,
# BENCH_BIN=DIR (loadctl and devsim of an earlier build instead of building;
# DIR/bench/loadctl and DIR/devsim). Only loopback addresses are used.
set -euo pipefail
source "$(dirname "$0")/../scripts/env.sh"
source "$(dirname "$0")/common.sh"

PARTS="${PARTS:-memory time}"
DEVICES="${DEVICES:-64}"
MIB="${MIB:-8}"
DEADLINES="${DEADLINES:-10 2 8}"
AFTER="${AFTER:-4}"
MAX_REQUEST_BYTES="${MAX_REQUEST_BYTES:-33554432}"
CMD_TIMEOUT="${CMD_TIMEOUT:-60000}"
RPC_EXTRA=", \"max_request_bytes\": $MAX_REQUEST_BYTES"
RECV_BUFFER="${RECV_BUFFER:-4096}"
RUNS="${RUNS:-7}"
MAX_PACKETS="${MAX_PACKETS:-0 4096}"
ROUNDS="${ROUNDS:-1}"
GATEWAY_CPUS="${GATEWAY_CPUS:-0,1}"
DEVSIM_CPUS="${DEVSIM_CPUS:-2,3}"

ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

devsim_bench_setup upload

# field NAME FILE: the value of NAME=... in loadctl's line.
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" "$2" | head -1; }

echo "== UpgradeFirmwareMulti of $MIB MiB to $DEVICES devices: gateway pinned to CPUs $GATEWAY_CPUS," \
  "devsim and loadctl on CPUs $DEVSIM_CPUS, plain TCP device links =="
echo "  cpus: $(nproc), load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "  gateway: rpc_server.max_request_bytes $MAX_REQUEST_BYTES, timeout.cmd $CMD_TIMEOUT ms"
for pair in $GATEWAYS; do : >"$work/memory.${pair%%=*}"; : >"$work/time.${pair%%=*}"; done

for round in $(seq 1 "$ROUNDS"); do
  case " $PARTS " in *" memory "*)
    for deadline in $DEADLINES; do
      for pair in $GATEWAYS; do
        label="${pair%%=*}"
        start_devsim_gateway "${pair#*=}" 60 --misbehave never-read --recv-buffer "$RECV_BUFFER"
        sleep 1
        ctl upload-memory "$DEVICES" --mib "$MIB" --deadline-s "$deadline" --after "$AFTER" --pid "$gw_pid" \
          >"$work/line.txt"
        printf '  %-8s %5d %10s %10s %10s %10s %10s %8s %6s  %s\n' "$label" "$round" "$deadline" \
          "$(field before_mib "$work/line.txt")" "$(field peak_mib "$work/line.txt")" \
          "$(field end_mib "$work/line.txt")" "$(field after_mib "$work/line.txt")" \
          "$(field call_s "$work/line.txt")" "$(field code "$work/line.txt")" "$(cut -d' ' -f1 /proc/loadavg)" \
          >>"$work/memory.$label"
        echo "  memory $label round $round deadline $deadline s done" >&2
        stop_devsim_gateway
      done
    done
    ;;
  esac
  case " $PARTS " in *" time "*)
    for max_packet in $MAX_PACKETS; do
      for pair in $GATEWAYS; do
        label="${pair%%=*}"
        start_devsim_gateway "${pair#*=}" 60 --max-packet "$max_packet"
        sleep 1
        ctl upload-time "$DEVICES" "$RUNS" --mib "$MIB" --pid "$gw_pid" >"$work/line.txt"
        printf '  %-8s %5d %10s %10s %14s %6s  %s\n' "$label" "$round" "$max_packet" \
          "$(field median_ms "$work/line.txt")" "$(field gateway_cpu_ms_per_call "$work/line.txt")" \
          "$(cut -d' ' -f1 /proc/loadavg)" "$(sed -n 's/.* all=\(\[[^]]*\]\).*/\1/p' "$work/line.txt")" \
          >>"$work/time.$label"
        echo "  time $label round $round max packet $max_packet done" >&2
        stop_devsim_gateway
      done
    done
    ;;
  esac
done

for pair in $GATEWAYS; do
  label="${pair%%=*}"
  case " $PARTS " in *" memory "*)
    echo
    echo "-- memory, $label: devices that never read (SO_RCVBUF $RECV_BUFFER), RSS in MiB, +$AFTER s after the call's end --"
    printf '  %-8s %5s %10s %10s %10s %10s %10s %8s %6s  %s\n' build round "deadline s" before peak "at end" \
      "+$AFTER s" "call s" code load
    cat "$work/memory.$label"
    ;;
  esac
  case " $PARTS " in *" time "*)
    echo
    echo "-- time, $label: devices that read and answer; median of $RUNS calls after a warm-up --"
    printf '  %-8s %5s %10s %10s %14s %6s  %s\n' build round "max packet" "median ms" "CPU ms/call" load "all ms"
    cat "$work/time.$label"
    ;;
  esac
done
