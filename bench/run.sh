#!/usr/bin/env bash
# Prints every performance figure of the gateway in one run:
#   1. the machine;
#   2. micro-benchmarks (Google Benchmark): packet codec per packet against the
#      bare cipher call, bulk multi-packet reply against raw AES-256-CBC;
#   3. the load run: the real gateway (release build, fresh certificates, free
#      ports, pinned to 2 cores) with N = 1,000 / 5,000 / 10,000 idle simulated
#      devices from the devsim load tool in its own process, over plain TCP and
#      TLS: resident memory per device above the empty gateway, CPU while idle
#      (keep-alive traffic only); then the fan-out: wall time of RebootMulti
#      through gRPC to 1,000 devices next to the same call on one device;
#   4. real-time events: EVENT_DEVICES simulated devices push event
#      notifications at each rate of EVENT_RATES (over all devices); the events
#      that reach one subscriber per second, and the gateway's CPU per event,
#      through a gRPC stream of the real gateway, next to the same device side
#      read by an in-process log channel (gwhost: the ceiling without RPC);
#      what each stage of the gateway's real-time path passed per second
#      (events read from the links, queued, dropped by a full queue, taken by
#      the stream), the slowest second, and what devsim shed;
#   5. one misbehaving device among 1,000: for each way of misbehaving, a
#      fresh gateway with 999 well-behaved devices and one that abuses the
#      link (and reconnects as soon as it is dropped), the fan-out to the 999
#      and the gateway's memory, next to the same run without the abuser;
#   6a. callers waiting on one silent device: BUSY_WAITERS calls with short
#      deadlines wait for a silent device's record; calls for another device
#      meanwhile, how many were answered and their worst latency;
#   6c. the cost of waiting: WAIT_CALLS Time.SetConfig calls at once, each
#      for a device of its own that answers after WAIT_LATENCY_MS, then the
#      same writes as Time.SetConfigMulti calls of one device each; the
#      gateway's CPU while they wait, and how they ended;
#   6. status streams during a DisconnectAll wave: WAVE_DEVICES devices that
#      dial in, and 0 then 50 status streams that read every change; the time
#      from DisconnectAll until every device is back, the worst latency of
#      GetDeviceList and of a call that takes no lock of the gateway
#      (GetPINHash) meanwhile, the changes each stream got and the gateway's
#      CPU by thread;
#   6b. what one client can make the gateway hold: CLIENT_STREAMS real-time
#      streams over CLIENT_CHANNELS connections, never read, while
#      CLIENT_EVENT_DEVICES devices push CLIENT_EVENT_RATE events a second, then
#      every stream cancelled and the connections closed (the gateway's peak RSS,
#      its RSS after, and when it has seen every end); then UpgradeFirmware
#      calls of CLIENT_UPLOAD_MIB each to a device that never answers, K at
#      once for each K of CLIENT_UPLOADS (peak RSS, RSS after, how they ended);
#      and a prompt reader (loadctl subscribe) beside 0, 200 and 1,000 such
#      unread streams of another client: what it gets, and the gateway's intake;
#   7. the churn run: CHURN_IN devices that connect in and CHURN_OUT that the
#      gateway keeps connected (automatic entries, dialled by the gateway)
#      come up; DisconnectAll, until every one is back; devices drop in waves
#      and come back for CHURN_SECS; then the gateway's descriptors, threads
#      and memory against what they were before the churn.
#
#   bash bench/run.sh
#
# Settings (environment): COUNTS="1000 5000 10000", MODES="tcp tls",
# WINDOW=35 (idle CPU window in seconds; the keep-alive interval is 32 s),
# FANOUT_N=1000, FANOUT_RUNS=7, FANOUT_CALL=reboot, GATEWAY_CPUS=0,1,
# DEVSIM_CPUS=2-7, CHURN_IN=5000, CHURN_OUT=5000, CHURN_SECS=60,
# CHURN_WAVE="5 10" (a wave every 5 s dropping 10 % of the connected devices),
# EVENT_DEVICES=1000, EVENT_RATES="50000 100000 200000 300000", EVENT_SECS=10,
# EVENT_WARMUP=3, CLIENT_CPUS=DEVSIM_CPUS (where the event subscriber runs),
# EVENT_BACKENDS="gwhost gateway" (gwhost: the in-process ceiling),
# HOSTILE="clean never-read flood-keepalive flood-keepalive,never-read
# empty-fragments oversized-header wrapping-header"
# (the cases of part 5; empty leaves it out), HOSTILE_N=1000, HOSTILE_SECS=20
# (how long each abuser is at it before the measurement ends),
# WAVE_DEVICES=5000, WAVE_STREAMS="0 50", WAVE_RUNS=1 (rounds over the stream
# counts), WAVE_CONNECT_RATE=20000 (devsim's pace of connections per second),
# WAVE_SHARED=1 (streams and calls over one connection to the gateway),
# BUSY_WAITERS=600 (callers on one silent device in part 6a),
# WAIT_CALLS=200, WAIT_LATENCY_MS=4000, WAIT_RUNS=2 (part 6c; SKIP_WAITING=1 leaves it out),
# CLIENT_QUIET_STREAMS=4000 (streams never read while no event comes: the gateway's RSS per stream; 0 leaves it out),
# CLIENT_EVICT="16 4080 510 50" (one client's streams on one connection, then another client's streams over
# connections, then that client's further connections, as full: which streams end; empty leaves it out),
# CLIENT_STREAMS=1000 (0 leaves that run out), CLIENT_CHANNELS=8, CLIENT_QUEUE=65536, CLIENT_SECS=40,
# CLIENT_AFTER=30, CLIENT_EVENT_DEVICES=20, CLIENT_EVENT_RATE=20000,
# CLIENT_UPLOADS="1 4 8 16 32" (empty leaves them out), CLIENT_UPLOAD_MIB=32, CLIENT_SHARE_STREAMS="0 200 1000 4000 4096"
# (unread streams beside a prompt reader), CLIENT_TAKE_STREAMS="200 1000" (streams whose library takes every message,
# beside a prompt reader), CLIENT_TAKE_CHANNELS=CLIENT_CHANNELS (their connections), CLIENT_STUCK_STREAMS=4000 (streams of a stopped client that the gateway keeps, counted
# CLIENT_STUCK_SETTLE=40 s after the stop, once their windows are full), CLIENT_READERS=16 (prompt readers side by side, 0 leaves it out), CLIENT_SHARE_SECS=10 (part 6b),
# SKIP_MICRO=1, SKIP_LOAD=1, SKIP_EVENTS=1, SKIP_BUSY=1, SKIP_WAVE=1, SKIP_CLIENT=1 or SKIP_CHURN=1 to leave a part out
# (MODES= leaves the idle runs out), MICRO_ARGS (extra Google Benchmark
# arguments), BENCH_BIN=DIR (run the binaries of an earlier build copied to
# DIR -- relvane, devsim, bench/loadctl, bench/gwhost, bench/relvane_bench --
# instead of building), GATEWAY_BIN (another build of the gateway, run with the
# same tools): runs of two builds taken in turns.
# Only loopback addresses are used.
set -euo pipefail
source "$(dirname "$0")/../scripts/env.sh"
source "$(dirname "$0")/common.sh"

COUNTS="${COUNTS:-1000 5000 10000}"
MODES="${MODES-tcp tls}"
WINDOW="${WINDOW:-35}"
FANOUT_N="${FANOUT_N:-1000}"
FANOUT_RUNS="${FANOUT_RUNS:-7}"
FANOUT_CALL="${FANOUT_CALL:-reboot}"
GATEWAY_CPUS="${GATEWAY_CPUS:-0,1}"
DEVSIM_CPUS="${DEVSIM_CPUS:-2-$(($(nproc) - 1))}"
MICRO_ARGS="${MICRO_ARGS:-}"
CHURN_IN="${CHURN_IN:-5000}"
CHURN_OUT="${CHURN_OUT:-5000}"
CHURN_SECS="${CHURN_SECS:-60}"
CHURN_WAVE="${CHURN_WAVE:-5 10}"
EVENT_DEVICES="${EVENT_DEVICES:-1000}"
EVENT_RATES="${EVENT_RATES:-50000 100000 200000 300000}"
EVENT_SECS="${EVENT_SECS:-10}"
EVENT_WARMUP="${EVENT_WARMUP:-3}"
CLIENT_CPUS="${CLIENT_CPUS:-$DEVSIM_CPUS}"
HOSTILE="${HOSTILE-clean never-read flood-keepalive flood-keepalive,never-read empty-fragments oversized-header wrapping-header}"
HOSTILE_N="${HOSTILE_N:-1000}"
HOSTILE_SECS="${HOSTILE_SECS:-20}"
WAVE_DEVICES="${WAVE_DEVICES:-5000}"
BUSY_WAITERS="${BUSY_WAITERS:-600}"
WAIT_CALLS="${WAIT_CALLS:-200}"
WAIT_LATENCY_MS="${WAIT_LATENCY_MS:-4000}"
WAIT_RUNS="${WAIT_RUNS:-2}"
WAVE_STREAMS="${WAVE_STREAMS:-0 50}"
WAVE_RUNS="${WAVE_RUNS:-1}"
WAVE_CONNECT_RATE="${WAVE_CONNECT_RATE:-20000}"
CLIENT_QUIET_STREAMS="${CLIENT_QUIET_STREAMS-4000}"
CLIENT_EVICT="${CLIENT_EVICT-16 4080 510 50}"
CLIENT_STREAMS="${CLIENT_STREAMS:-1000}"
CLIENT_CHANNELS="${CLIENT_CHANNELS:-8}"
CLIENT_QUEUE="${CLIENT_QUEUE:-65536}"
CLIENT_SECS="${CLIENT_SECS:-40}"
CLIENT_AFTER="${CLIENT_AFTER:-30}"
CLIENT_EVENT_DEVICES="${CLIENT_EVENT_DEVICES:-20}"
CLIENT_EVENT_RATE="${CLIENT_EVENT_RATE:-20000}"
CLIENT_UPLOADS="${CLIENT_UPLOADS-1 4 8 16 32}"
CLIENT_UPLOAD_MIB="${CLIENT_UPLOAD_MIB:-32}"
CLIENT_SHARE_STREAMS="${CLIENT_SHARE_STREAMS-0 200 1000 4000 4096}"
CLIENT_TAKE_STREAMS="${CLIENT_TAKE_STREAMS-200 1000}"
CLIENT_TAKE_CHANNELS="${CLIENT_TAKE_CHANNELS:-$CLIENT_CHANNELS}"
CLIENT_READERS="${CLIENT_READERS:-16}"
CLIENT_SHARE_SECS="${CLIENT_SHARE_SECS:-10}"
CLIENT_STUCK_STREAMS="${CLIENT_STUCK_STREAMS-4000}"
CLIENT_STUCK_SETTLE="${CLIENT_STUCK_SETTLE:-40}"

# Every device is a socket on both ends; each process raises its own limit too.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# ---- build (release, without the tests)
targets=(relvane loadctl gwhost)
[ "${SKIP_MICRO:-0}" = 1 ] || targets+=(relvane_bench)
[ -f "$RELVANE_ROOT/tools/devsim/main.cpp" ] && targets+=(devsim_tool)
bench_build "${targets[@]}"
gateway_bin="${GATEWAY_BIN:-$build/relvane}"
loadctl="$build/bench/loadctl"
devsim_bin="$build/devsim"
gwhost="$build/bench/gwhost"

echo "== Machine =="
echo "  cpus: $(nproc), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
echo "  memory: $(awk '/MemTotal/ {printf "%.1f GiB", $2/1048576}' /proc/meminfo), kernel $(uname -r)"
echo "  load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "  open-file limit: $(ulimit -n)"

if [ "${SKIP_MICRO:-0}" != 1 ]; then
  echo
  echo "== Micro-benchmarks (median of 3 repetitions) =="
  # shellcheck disable=SC2086
  "$build/bench/relvane_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
    --benchmark_color=false $MICRO_ARGS 2>&1 | sed -n '/^== /,$p'
  echo
  echo "== Bulk reply again, with glibc's malloc asked for transparent huge pages (GLIBC_TUNABLES=glibc.malloc.hugetlb=1) =="
  GLIBC_TUNABLES=glibc.malloc.hugetlb=1 "$build/bench/relvane_bench" --benchmark_filter='Bulk|EVPDecryptBulk' \
    --benchmark_color=false 2>&1 | sed -n '/^== Bulk/,$p' | tail -n +2
fi

[ "${SKIP_LOAD:-0}" = 1 ] && exit 0
if [ ! -x "$devsim_bin" ]; then
  echo
  echo "== Load run skipped: the devsim load tool (tools/devsim/main.cpp) is not in this tree =="
  exit 0
fi

work="$(mktemp -d /tmp/relvane-bench-XXXXXX)"
gw_pid=""
devsim_pids=()
cleanup() {
  for p in "${devsim_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ -n "$gw_pid" ]; then kill "$gw_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$loadctl" certs "$work/cert"

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
threads_of() { awk '/^Threads/ {print $2}' "/proc/$1/status"; }
fds_of() { ls "/proc/$1/fd" | wc -l; }

# Two back ends: the real gateway driven over gRPC (loadctl), or, when its
# connection and device services are missing from the tree, the device side
# alone (gwhost: the same device server, admission, manager and link layer,
# without the RPC server) driven over a pipe.
backend=""
start_gateway() {
  read -r rpc_port dev_port ssl_port < <(free_ports 3)
  gateway_config "$work/config.json" "$rpc_port" "$dev_port" "$ssl_port"
  if [ "$backend" != gwhost ]; then
    (cd "$work" && exec taskset -c "$GATEWAY_CPUS" "$gateway_bin" -f "$work/config.json" >"$work/gateway.log" 2>&1) &
    gw_pid=$!
    for _ in $(seq 1 100); do
      "$loadctl" -p "$rpc_port" --ca "$work/cert/ca.crt" count >/dev/null 2>&1 && break
      sleep 0.2
    done
    if "$loadctl" -p "$rpc_port" --ca "$work/cert/ca.crt" allow-all 2>"$work/allow.err"; then
      backend=gateway
      return
    fi
    echo "  the gateway refused SetAcceptFilter ($(cat "$work/allow.err")):"
    echo "  falling back to the device side alone (bench/gwhost: device server, admission, manager and link layer"
    echo "  of the gateway, without its RPC server; the fan-out below is timed in-process, without the gRPC hop)"
    kill "$gw_pid" 2>/dev/null || true
    wait "$gw_pid" 2>/dev/null || true
    backend=gwhost
  fi
  coproc GW { cd "$work" && exec taskset -c "$GATEWAY_CPUS" "$gwhost" "$work/cert" 2>"$work/gateway.log"; }
  gw_pid=$GW_PID
  local line
  read -r line <&"${GW[0]}"
  read -r _ dev_port ssl_port <<<"$line"
}

# wait N SECS -> "connected=<n> ..."; exit status 0 when N are connected.
ctl_wait() {
  if [ "$backend" = gateway ]; then
    "$loadctl" -p "$rpc_port" --ca "$work/cert/ca.crt" wait "$1" "$2"
    return
  fi
  local line
  echo "wait $1 $2" >&"${GW[1]}"
  read -r line <&"${GW[0]}"
  echo "$line"
  [ "${line#connected=}" -ge "$1" ]
}

ctl_fanout() {
  if [ "$backend" = gateway ]; then
    "$loadctl" -p "$rpc_port" --ca "$work/cert/ca.crt" fanout "$1" "$2" "$FANOUT_CALL" --pid "$gw_pid"
    return
  fi
  local line
  echo "fanout $1 $2" >&"${GW[1]}"
  read -r line <&"${GW[0]}"
  echo "$line"
}

stop_all() {
  for p in "${devsim_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${devsim_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  devsim_pids=()
  if [ -n "$gw_pid" ]; then
    if [ "$backend" = gwhost ]; then echo quit >&"${GW[1]}" 2>/dev/null || true; sleep 0.5; fi
    kill "$gw_pid" 2>/dev/null || true
    wait "$gw_pid" 2>/dev/null || true
    gw_pid=""
  fi
}

hz="$(getconf CLK_TCK)"
for mode in $MODES; do
  echo
  echo "== Idle devices over $mode: gateway pinned to CPUs $GATEWAY_CPUS, devsim on CPUs $DEVSIM_CPUS =="
  start_gateway
  echo "  back end: $backend"
  sleep 2
  base="$(rss_kib "$gw_pid")"
  echo "  empty gateway: RSS $((base / 1024)) MiB, $(threads_of "$gw_pid") threads"
  port="$dev_port"
  tlsflag=()
  if [ "$mode" != tcp ]; then
    port="$ssl_port"
    tlsflag=(--tls --ca "$work/cert/ca.crt")
  fi
  have=0
  printf '  %8s %10s %14s %14s %12s %10s\n' devices "RSS MiB" "KiB/device" "idle CPU %" "connect s" threads
  for n in $COUNTS; do
    add=$((n - have))
    [ "$add" -gt 0 ] || continue
    # A separate devsim process per step, so the earlier devices stay up;
    # each runs one I/O thread per CPU of DEVSIM_CPUS.
    taskset -c "$DEVSIM_CPUS" "$devsim_bin" --port "$port" "${tlsflag[@]}" --count "$add" \
      --base-id $((100000 + have)) --connect-rate 2000 -q >"$work/devsim-$mode-$n.log" 2>&1 &
    devsim_pids+=($!)
    t0=$(date +%s.%N)
    if ! waited="$(ctl_wait "$n" 180)"; then
      echo "  only $waited of $n devices connected; gateway log tail:"
      tail -5 "$work/gateway.log" | sed 's/^/    /'
      break
    fi
    t1=$(date +%s.%N)
    have=$n
    sleep 5
    rss="$(rss_kib "$gw_pid")"
    c0="$(cpu_ticks "$gw_pid")"
    sleep "$WINDOW"
    c1="$(cpu_ticks "$gw_pid")"
    printf '  %8d %10.1f %14.2f %14.2f %12.1f %10d\n' "$n" "$(echo "$rss / 1024" | bc -l)" \
      "$(echo "($rss - $base) / $n" | bc -l)" "$(echo "($c1 - $c0) * 100 / $hz / $WINDOW" | bc -l)" \
      "$(echo "$t1 - $t0" | bc -l)" "$(threads_of "$gw_pid")"
    if [ "$n" = "$FANOUT_N" ] && [ "$mode" = "$(echo "$MODES" | awk '{print $1}')" ]; then
      if [ "$backend" = gateway ]; then how="through gRPC"; else how="in-process, without gRPC"; fi
      echo "  -- fan-out $how (median of $FANOUT_RUNS runs after one warm-up) --"
      # Not in a pipeline: the pipe to gwhost must stay in this shell.
      ctl_fanout "$FANOUT_N" "$FANOUT_RUNS" >"$work/fanout.txt" || echo "fan-out failed" >>"$work/fanout.txt"
      sed 's/^/  /' "$work/fanout.txt"
    fi
  done
  echo "  (KiB/device: gateway RSS above the empty gateway, divided by the devices; the kernel's own socket"
  echo "   buffers are not part of RSS. Idle CPU: % of one core over ${WINDOW} s, keep-alive traffic only.)"
  stop_all
done

# ---- real-time events
# One run per back end and rate: the devices connect, push at the rate, and
# the subscriber counts what arrives over EVENT_SECS after EVENT_WARMUP. The
# gateway prints what each stage of its real-time path passed every second
# (RELVANE_EVENT_STAGES); the seconds inside the subscriber's window are
# averaged, and their slowest shown. gwhost counts the same stages itself.
stage_summary() {
  # stdin: "event stages: t=.. received=.. queued=.. dropped=.. taken=.." lines
  awk '{ for (i = 3; i <= NF; i++) { split($i, kv, "="); if (kv[1] == "t") continue;
           sum[kv[1]] += kv[2]; if (!(kv[1] in min) || kv[2] < min[kv[1]]) min[kv[1]] = kv[2] } n++ }
       END { if (n == 0) { print "no stage lines"; exit }
             printf "received_s=%.0f queued_s=%.0f dropped_s=%.0f taken_s=%.0f min_taken_s=%d seconds=%d\n",
               sum["received"] / n, sum["queued"] / n, sum["dropped"] / n, sum["taken"] / n, min["taken"], n }'
}
event_run() {
  local rate="$1" out
  taskset -c "$DEVSIM_CPUS" "$devsim_bin" --port "$dev_port" --count "$EVENT_DEVICES" --base-id 500000 \
    --connect-rate 2000 --event-rate "$rate" -q >"$work/devsim-events-$rate.log" 2>&1 &
  local dpid=$!
  devsim_pids+=("$dpid")
  if ! ctl_wait "$EVENT_DEVICES" 120 >/dev/null; then
    echo "failed: not every device connected"
  elif [ "$backend" = gwhost ]; then
    echo "events $EVENT_SECS $EVENT_WARMUP" >&"${GW[1]}"
    read -r out <&"${GW[0]}"
    echo "$out"
  else
    local before
    before="$(wc -l <"$work/gateway.log")"
    # The subscriber runs beside devsim, off the gateway's CPUs.
    taskset -c "$CLIENT_CPUS" "$loadctl" -p "$rpc_port" --ca "$work/cert/ca.crt" subscribe "$EVENT_SECS" \
      "$EVENT_WARMUP" --pid "$gw_pid" || echo "failed"
    # The whole seconds inside the window: past the warm-up (and the second
    # it ends in), not the last one.
    tail -n +$((before + 1)) "$work/gateway.log" | grep '^event stages:' | tail -n +$((${EVENT_WARMUP%.*} + 2)) |
      head -n "${EVENT_SECS%.*}" | head -n -1 >"$work/stages-$rate.txt"
    echo "    gateway stages per second: $(stage_summary <"$work/stages-$rate.txt")"
    sed 's/^event stages: /      /' "$work/stages-$rate.txt"
  fi
  kill -INT "$dpid" 2>/dev/null || true
  wait "$dpid" 2>/dev/null || true
  devsim_pids=()
  sed -n 's/^devsim final: \(t=[^ ]*\).* \(events=[^ ]*\).*\( events_offered=.*\)/    devsim: \1 \2\3/p' \
    "$work/devsim-events-$rate.log"
  sleep 2
}
field() { echo "$2" | tr ' ' '\n' | sed -n "s/^$1=//p"; }

if [ "${SKIP_EVENTS:-0}" != 1 ]; then
  echo
  echo "== Real-time events: $EVENT_DEVICES devices pushing over plain TCP, one subscriber; gateway pinned to CPUs" \
    "$GATEWAY_CPUS, devsim on CPUs $DEVSIM_CPUS =="
  echo "  load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
  declare -A ceiling ceiling_min ceiling_cpu stream stream_min stream_cpu received dropped
  for which in ${EVENT_BACKENDS:-gwhost gateway}; do
    backend=""
    [ "$which" = gwhost ] && backend=gwhost
    RELVANE_EVENT_STAGES=1 start_gateway
    if [ "$which" = gateway ] && [ "$backend" != gateway ]; then
      echo "  the gateway's RPC services are missing: no stream figures"
      stop_all
      break
    fi
    sleep 1
    for rate in $EVENT_RATES; do
      res="$(event_run "$rate")"
      echo "  $which, $rate/s offered: $(echo "$res" | head -1)"
      echo "$res" | tail -n +2
      line="$(echo "$res" | head -1)"
      if [ "$which" = gwhost ]; then
        ceiling[$rate]="$(field rate "$line")"
        ceiling_min[$rate]="$(field min_sec_rate "$line")"
        ceiling_cpu[$rate]="$(field cpu_us_per_event "$line")"
      else
        stages="$(echo "$res" | grep 'gateway stages' || true)"
        stream[$rate]="$(field rate "$line")"
        stream_min[$rate]="$(field min_sec_rate "$line")"
        stream_cpu[$rate]="$(field cpu_us_per_event "$line")"
        received[$rate]="$(field received_s "$stages")"
        dropped[$rate]="$(field dropped_s "$stages")"
      fi
    done
    stop_all
  done
  printf '  %10s %12s %10s %10s %12s %10s %12s %12s %10s %7s\n' "offered/s" "in-process/s" "slowest s" "CPU us/ev" \
    "gRPC stream/s" "slowest s" "read/s" "dropped/s" "CPU us/ev" "ratio"
  for rate in $EVENT_RATES; do
    c="${ceiling[$rate]:-}"
    st="${stream[$rate]:-}"
    ratio="-"
    if [ -n "$c" ] && [ -n "$st" ] && [ "$c" != 0 ]; then ratio="$(echo "$st / $c" | bc -l | xargs printf '%.2f')"; fi
    printf '  %10s %12s %10s %10s %12s %10s %12s %12s %10s %7s\n' "$rate" "${c:--}" "${ceiling_min[$rate]:--}" \
      "${ceiling_cpu[$rate]:--}" "${st:--}" "${stream_min[$rate]:--}" "${received[$rate]:--}" "${dropped[$rate]:--}" \
      "${stream_cpu[$rate]:--}" "$ratio"
  done
  echo "  (events per second that reached the one subscriber over ${EVENT_SECS} s, and in its slowest whole second;"
  echo "   read/s and dropped/s: the gateway's own counts per second over the same window, events decoded from the"
  echo "   links and events its full queue refused; CPU: the gateway process's CPU time per delivered event; ratio:"
  echo "   stream / in-process. devsim: events written, offered, and shed by its hold-back of"
  echo "   256 unsent per device, over its whole run. Goal: >= 100,000/s on the stream, ratio >= 0.5.)"
fi

# ---- one misbehaving device among many
if [ -n "$HOSTILE" ]; then
echo
echo "== One misbehaving device among $HOSTILE_N: gateway pinned to CPUs $GATEWAY_CPUS, devsim on CPUs $DEVSIM_CPUS =="
echo "  fan-out: RebootMulti to the $((HOSTILE_N - 1)) well-behaved devices, median of $FANOUT_RUNS runs after a warm-up,"
echo "  taken while the abuser is at it; the gateway's CPU (cores busy) from then to the end of the case; RSS and"
echo "  peak RSS (VmHWM) of the gateway at the end of the case."
printf '  %-28s %12s %12s %9s %9s %9s %10s  %s\n' case "fan-out ms" "1 device ms" "CPU cores" "RSS MiB" "peak MiB" sessions \
  abuser
hostile_id=900000
for case_ in $HOSTILE; do
  backend=""
  start_gateway
  if [ "$backend" != gateway ]; then
    echo "  skipped: the gateway's RPC services are needed"
    stop_all
    break
  fi
  taskset -c "$DEVSIM_CPUS" "$devsim_bin" --port "$dev_port" --count $((HOSTILE_N - 1)) --base-id 100000 \
    --connect-rate 2000 -q >"$work/devsim-hostile-clean.log" 2>&1 &
  devsim_pids+=($!)
  if ! ctl_wait $((HOSTILE_N - 1)) 120 >/dev/null; then
    echo "  $case_: the well-behaved devices did not connect"
    stop_all
    continue
  fi
  abuser=""
  if [ "$case_" != clean ]; then
    extra=()
    case "$case_" in *never-read*) extra=(--recv-buffer 4096) ;; esac
    taskset -c "$DEVSIM_CPUS" "$devsim_bin" --port "$dev_port" --count 1 --base-id "$hostile_id" \
      --misbehave "$case_" "${extra[@]}" --reconnect-ms 100 --connect-rate 100 --status-interval 1 \
      --duration "$((HOSTILE_SECS + 5))" >"$work/devsim-hostile.log" 2>&1 &
    abuser=$!
    devsim_pids+=($abuser)
    # Replies are where some abuse happens: keep asking the abuser for one.
    if [ "$case_" = empty-fragments ]; then
      "$loadctl" -p "$rpc_port" --ca "$work/cert/ca.crt" poke "$hostile_id" "$HOSTILE_SECS" >"$work/poke.log" 2>&1 &
      devsim_pids+=($!)
    fi
  fi
  sleep 3
  t_end=$(($(date +%s) + HOSTILE_SECS - 3))
  c0="$(cpu_ticks "$gw_pid")"
  t0="$(date +%s.%N)"
  "$loadctl" -p "$rpc_port" --ca "$work/cert/ca.crt" fanout $((HOSTILE_N - 1)) "$FANOUT_RUNS" >"$work/fanout.txt" 2>&1 || true
  now=$(date +%s)
  [ "$now" -lt "$t_end" ] && sleep $((t_end - now))
  many="$(awk '/devices='$((HOSTILE_N - 1))' / {for (i = 1; i <= NF; i++) if ($i ~ /^median_ms=/) {sub("median_ms=", "", $i); print $i}}' "$work/fanout.txt")"
  one="$(awk '/devices=1 / {for (i = 1; i <= NF; i++) if ($i ~ /^median_ms=/) {sub("median_ms=", "", $i); print $i}}' "$work/fanout.txt")"
  cpu="$(echo "($(cpu_ticks "$gw_pid") - $c0) / $(getconf CLK_TCK) / ($(date +%s.%N) - $t0)" | bc -l)"
  rss="$(rss_kib "$gw_pid")"
  hwm="$(awk '/^VmHWM/ {print $2}' "/proc/$gw_pid/status")"
  sessions="-"
  said=""
  if [ -n "$abuser" ]; then
    last="$(grep '^devsim' "$work/devsim-hostile.log" | tail -1)"
    sessions="$(echo "$last" | sed -n 's/.* sessions=\([0-9]*\).*/\1/p')"
    said="$(echo "$last" | sed -n 's/.*\(keepalives_sent=.* junk_packets=[0-9]*\).*/\1/p')"
  fi
  if ! kill -0 "$gw_pid" 2>/dev/null; then
    echo "  $case_: THE GATEWAY DIED; log tail:"
    tail -5 "$work/gateway.log" | sed 's/^/    /'
  fi
  printf '  %-28s %12s %12s %9.2f %9.1f %9.1f %10s  %s\n' "$case_" "${many:-failed}" "${one:-failed}" "$cpu" \
    "$(echo "$rss / 1024" | bc -l)" "$(echo "$hwm / 1024" | bc -l)" "${sessions:-0}" "$said"
  stop_all
done
echo "  (sessions: connections the abuser made, each ended by the gateway; junk_packets: empty fragments and"
echo "   lying headers it sent. The gateway logs at level 1, errors only.)"
fi

# ---- callers waiting on one busy device
if [ "${SKIP_BUSY:-0}" != 1 ]; then
  echo
  echo "== $BUSY_WAITERS callers waiting on one silent device while other calls are made: gateway pinned to CPUs" \
    "$GATEWAY_CPUS, devsim and the clients on CPUs $DEVSIM_CPUS =="
  backend=""
  start_gateway
  if [ "$backend" != gateway ]; then
    echo "  skipped: the gateway's services are needed"
  else
    # Device 1 answers nothing within its time-outs; device 2 answers at once.
    taskset -c "$DEVSIM_CPUS" "$devsim_bin" --port "$dev_port" --count 1 --base-id 1 --latency-ms 600000 -q \
      >"$work/devsim-busy1.log" 2>&1 &
    devsim_pids+=($!)
    taskset -c "$DEVSIM_CPUS" "$devsim_bin" --port "$dev_port" --count 1 --base-id 2 -q >"$work/devsim-busy2.log" 2>&1 &
    devsim_pids+=($!)
    if ! ctl_wait 2 30 >/dev/null; then
      echo "  the devices did not connect"
    else
      taskset -c "$CLIENT_CPUS" "$loadctl" -p "$rpc_port" --ca "$work/cert/ca.crt" busy 1 2 "$BUSY_WAITERS" \
        --deadline-ms 1000 --secs 3 2>&1 | sed 's/^/    /' || true
    fi
  fi
  stop_all
  echo "  (one User.DeleteAll holds device 1's user records while it waits for the device; then $BUSY_WAITERS more,"
  echo "   each with a deadline of 1 s, start at once; for 3 s GetDeviceList and User.DeleteAll of device 2 are called"
  echo "   in turn: answered, failed and the worst latency of those; ends: how the waiting calls ended, by status"
  echo "   code (4 DEADLINE_EXCEEDED, 8 RESOURCE_EXHAUSTED, 13 INTERNAL for the holder's own time-out).)"
fi

if [ "${SKIP_WAITING:-0}" != 1 ]; then
  echo
  echo "== $WAIT_CALLS calls waiting for one slow device each (${WAIT_LATENCY_MS} ms a reply): gateway pinned to CPUs" \
    "$GATEWAY_CPUS, devsim and the client on CPUs $DEVSIM_CPUS =="
  backend=""
  start_gateway
  if [ "$backend" != gateway ]; then
    echo "  skipped: the gateway's services are needed"
  else
    taskset -c "$DEVSIM_CPUS" "$devsim_bin" --port "$dev_port" --count "$WAIT_CALLS" --base-id 1 \
      --latency-ms "$WAIT_LATENCY_MS" -q >"$work/devsim-waiting.log" 2>&1 &
    devsim_pids+=($!)
    if ! ctl_wait "$WAIT_CALLS" 60 >/dev/null; then
      echo "  the devices did not connect"
    else
      for _ in $(seq 1 "$WAIT_RUNS"); do
        for form in "" --multi; do
          taskset -c "$CLIENT_CPUS" "$loadctl" -p "$rpc_port" --ca "$work/cert/ca.crt" waiting-writes "$WAIT_CALLS" 1 \
            $form --pid "$gw_pid" 2>&1 | sed 's/^/    /' || true
        done
      done
    fi
  fi
  stop_all
  echo "  (each call reads its device's time settings and writes them back, two replies of ${WAIT_LATENCY_MS} ms;"
  echo "   gateway_cpu_s: the gateway's CPU from the first call to the last answer; the multi-device form waits the"
  echo "   same way as the single one, so its CPU is at most about twice the single form's.)"
fi

# ---- status streams during a DisconnectAll wave
if [ "${SKIP_WAVE:-0}" != 1 ]; then
  echo
  echo "== DisconnectAll of $WAVE_DEVICES devices with status streams reading every change: gateway pinned to CPUs" \
    "$GATEWAY_CPUS, devsim and the clients on CPUs $DEVSIM_CPUS =="
  backend=""
  start_gateway
  if [ "$backend" != gateway ]; then
    echo "  skipped: the gateway's connection service is needed"
  else
    taskset -c "$DEVSIM_CPUS" "$devsim_bin" --port "$dev_port" --count "$WAVE_DEVICES" --base-id 600000 \
      --connect-rate "$WAVE_CONNECT_RATE" --reconnect-ms 100 -q >"$work/devsim-wave.log" 2>&1 &
    devsim_pids+=($!)
    if ! ctl_wait "$WAVE_DEVICES" 120 >/dev/null; then
      echo "  the devices did not connect"
    else
      shared=()
      [ "${WAVE_SHARED:-0}" = 1 ] && shared=(--shared)
      for round in $(seq 1 "$WAVE_RUNS"); do
        for streams in $WAVE_STREAMS; do
          echo "  round $round, $streams streams, load average $(cut -d' ' -f1-3 /proc/loadavg):"
          taskset -c "$CLIENT_CPUS" "$loadctl" -p "$rpc_port" --ca "$work/cert/ca.crt" status-wave "$WAVE_DEVICES" \
            --streams "$streams" --pid "$gw_pid" "${shared[@]}" 2>&1 | sed 's/^/    /' || true
          sleep 3
        done
      done
    fi
  fi
  stop_all
  echo "  (back_s: from DisconnectAll until a device list shows every device connected again; list and pin: the"
  echo "   latency of GetDeviceList and of GetPINHash (no lock of the gateway), called every 10 ms each on a connection"
  echo "   of its own, over the calls that started from DisconnectAll until every stream had all its changes;"
  echo "   changes: what each stream read from DisconnectAll on, fewest and most; last_change_s: when the last one"
  echo "   came; not_connected_last: devices whose last change on some stream was not a connection (0: in order);"
  echo "   cpu_by_thread_s: the gateway's CPU time in that window by thread name.)"
fi

# ---- what one client can make the gateway hold
if [ "${SKIP_CLIENT:-0}" != 1 ]; then
  echo
  echo "== One client's unread streams and large requests: gateway pinned to CPUs $GATEWAY_CPUS, devsim and the" \
    "client on CPUs $DEVSIM_CPUS =="
  echo "  load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
  # Streams never read while no event comes: what each costs the gateway.
  if [ "${CLIENT_QUIET_STREAMS:-0}" != 0 ]; then
    backend=""
    start_gateway
    if [ "$backend" = gateway ]; then
      echo "  $CLIENT_QUIET_STREAMS real-time streams (queue $CLIENT_QUEUE) over $CLIENT_CHANNELS connections, never read," \
        "no event:"
      taskset -c "$CLIENT_CPUS" "$loadctl" -p "$rpc_port" --ca "$work/cert/ca.crt" unread-streams "$CLIENT_QUIET_STREAMS" \
        --channels "$CLIENT_CHANNELS" --queue "$CLIENT_QUEUE" --secs 10 --after 5 --pid "$gw_pid" 2>&1 |
        grep -E '^unread-streams' | sed 's/^/    /' || true
    fi
    stop_all
  fi
  # One client's streams on one connection beside another client that opens
  # many connections: the places are shared by connection.
  if [ -n "$CLIENT_EVICT" ]; then
    read -r ev_victim ev_hog ev_conns ev_more <<<"$CLIENT_EVICT"
    backend=""
    start_gateway
    if [ "$backend" = gateway ]; then
      echo "  $ev_victim streams of one client on one connection, then $ev_hog of another over $ev_conns connections," \
        "then $ev_more more connections of that one (bound 4,096):"
      taskset -c "$CLIENT_CPUS" "$loadctl" -p "$rpc_port" --ca "$work/cert/ca.crt" stream-share --victim "$ev_victim" \
        --hog "$ev_hog" --hog-connections "$ev_conns" --more "$ev_more" 2>&1 | sed 's/^/    /' || true
    fi
    stop_all
  fi
  backend=""
  # Level 3: the gateway logs each end of a stream it sees.
  [ "$CLIENT_STREAMS" != 0 ] && LOG_LEVEL=3 start_gateway
  if [ "$CLIENT_STREAMS" = 0 ]; then
    :
  elif [ "$backend" != gateway ]; then
    echo "  skipped: the gateway's services are needed"
  else
    taskset -c "$DEVSIM_CPUS" "$devsim_bin" --port "$dev_port" --count "$CLIENT_EVENT_DEVICES" --base-id 700000 \
      --event-rate "$CLIENT_EVENT_RATE" -q >"$work/devsim-client.log" 2>&1 &
    devsim_pids+=($!)
    if ! ctl_wait "$CLIENT_EVENT_DEVICES" 60 >/dev/null; then
      echo "  the devices did not connect"
    else
      echo "  $CLIENT_STREAMS real-time streams (queue $CLIENT_QUEUE, no filter) over $CLIENT_CHANNELS connections, never" \
        "read, $CLIENT_EVENT_DEVICES devices pushing $CLIENT_EVENT_RATE events/s; then all cancelled:"
      taskset -c "$CLIENT_CPUS" "$loadctl" -p "$rpc_port" --ca "$work/cert/ca.crt" unread-streams "$CLIENT_STREAMS" \
        --channels "$CLIENT_CHANNELS" --queue "$CLIENT_QUEUE" --secs "$CLIENT_SECS" --after "$CLIENT_AFTER" \
        --pid "$gw_pid" --log "$work/gateway.log" 2>&1 | sed 's/^/    /' || true
    fi
  fi
  stop_all
  # A prompt reader beside another client's unread streams: a fresh gateway
  # for each count, the same devices and events; what the reader gets, and
  # what the gateway reads from the links meanwhile (its intake).
  share_runs=""
  for n in $CLIENT_SHARE_STREAMS; do share_runs="$share_runs stopped:$n"; done
  for n in $CLIENT_TAKE_STREAMS; do share_runs="$share_runs take:$n"; done
  for n in $CLIENT_STUCK_STREAMS; do share_runs="$share_runs stuck:$n"; done
  for run in $share_runs; do
    kind="${run%%:*}"
    n="${run#*:}"
    backend=""
    # stuck: a stopped client whose connections the gateway keeps (its ping
    # time-out raised past the run), counted once their windows are full.
    extra=""
    [ "$kind" = stuck ] && extra=', "ping_timeout_ms": 600000'
    RPC_EXTRA="$extra" RELVANE_EVENT_STAGES=1 start_gateway
    [ "$backend" = gateway ] || { echo "  skipped: the gateway's services are needed"; stop_all; break; }
    taskset -c "$DEVSIM_CPUS" "$devsim_bin" --port "$dev_port" --count "$CLIENT_EVENT_DEVICES" --base-id 710000 \
      --event-rate "$CLIENT_EVENT_RATE" -q >"$work/devsim-share.log" 2>&1 &
    devsim_pids+=($!)
    if ! ctl_wait "$CLIENT_EVENT_DEVICES" 60 >/dev/null; then
      echo "  the devices did not connect"
      stop_all
      continue
    fi
    upid=""
    take=""
    channels="$CLIENT_CHANNELS"
    [ "$kind" = take ] && { take="--take"; channels="$CLIENT_TAKE_CHANNELS"; }
    rss_before="$(rss_kib "$gw_pid")"
    if [ "$n" -gt 0 ]; then
      : >"$work/unread-share.log"
      taskset -c "$CLIENT_CPUS" "$loadctl" -p "$rpc_port" --ca "$work/cert/ca.crt" unread-streams "$n" \
        --channels "$channels" --queue "$CLIENT_QUEUE" --secs $((CLIENT_SHARE_SECS + 40 + CLIENT_STUCK_SETTLE)) \
        --after 0 $take \
        >"$work/unread-share.log" 2>&1 &
      upid=$!
      for _ in $(seq 1 1200); do grep -q '^unread-streams: ' "$work/unread-share.log" && break; sleep 0.1; done
      # A client that reads nothing at all: the process stops, its sockets
      # are read no more (its library would otherwise keep taking messages
      # off the connections). Its streams stall before the reader is
      # counted; the whole run stays within the ping time-out (20 s), past
      # which the stopped client's connections are cut.
      if [ "$kind" = stopped ]; then
        kill -STOP "$upid" 2>/dev/null || true
        sleep 3
      elif [ "$kind" = stuck ]; then
        kill -STOP "$upid" 2>/dev/null || true
        sleep "$CLIENT_STUCK_SETTLE"
      else
        sleep 5
      fi
    fi
    before="$(wc -l <"$work/gateway.log")"
    res="$(taskset -c "$CLIENT_CPUS" "$loadctl" -p "$rpc_port" --ca "$work/cert/ca.crt" subscribe "$CLIENT_SHARE_SECS" 3 \
      --queue "$CLIENT_QUEUE" --pid "$gw_pid" || echo failed)"
    tail -n +$((before + 1)) "$work/gateway.log" | grep '^event stages:' | tail -n +5 | head -n "$CLIENT_SHARE_SECS" |
      head -n -1 >"$work/stages-share-$kind-$n.txt"
    if [ "$kind" = stuck ]; then
      echo "  a prompt reader beside $n streams of a stopped client, ${CLIENT_STUCK_SETTLE} s after it stopped: $res"
      echo "    gateway RSS: $((rss_before / 1024)) MiB before the streams, $(($(rss_kib "$gw_pid") / 1024)) MiB" \
        "after the reader's window, $(( ($(rss_kib "$gw_pid") - rss_before) / (n > 0 ? n : 1) )) KiB per stream"
    elif [ "$kind" = take ]; then
      echo "  a prompt reader beside $n streams over $channels connections whose library takes every message: $res"
      grep -E '^  open +(10|15) s' "$work/unread-share.log" | sed 's/^/    their client:/' || true
    else
      echo "  a prompt reader beside $n streams of a stopped client: $res"
    fi
    echo "    gateway stages per second: $(stage_summary <"$work/stages-share-$kind-$n.txt")"
    [ -n "$upid" ] && { kill -CONT "$upid" 2>/dev/null || true; kill -INT "$upid" 2>/dev/null || true
      kill "$upid" 2>/dev/null || true; wait "$upid" 2>/dev/null || true; }
    stop_all
  done
  # Prompt readers side by side, each on a connection of its own.
  if [ "$CLIENT_READERS" -gt 0 ]; then
    backend=""
    start_gateway
    if [ "$backend" = gateway ]; then
      taskset -c "$DEVSIM_CPUS" "$devsim_bin" --port "$dev_port" --count "$CLIENT_EVENT_DEVICES" --base-id 720000 \
        --event-rate "$CLIENT_EVENT_RATE" -q >"$work/devsim-readers.log" 2>&1 &
      devsim_pids+=($!)
      if ctl_wait "$CLIENT_EVENT_DEVICES" 60 >/dev/null; then
        rpids=()
        for i in $(seq 1 "$CLIENT_READERS"); do
          taskset -c "$CLIENT_CPUS" "$loadctl" -p "$rpc_port" --ca "$work/cert/ca.crt" subscribe "$CLIENT_SHARE_SECS" 3 \
            --queue "$CLIENT_QUEUE" >"$work/reader-$i.log" 2>&1 &
          rpids+=($!)
        done
        wait "${rpids[@]}" 2>/dev/null || true
        echo "  $CLIENT_READERS prompt readers side by side: $(cat "$work"/reader-*.log | awk '
          { for (i = 1; i <= NF; i++) { split($i, kv, "="); if (kv[1] == "rate") r = kv[2]; if (kv[1] == "missing") m += kv[2] } }
          /rate=/ { n++; if (min == "" || r < min) min = r; if (max == "" || r > max) max = r }
          END { printf "%d of them counted, rate %s-%s events/s each, %d missing in all", n, min, max, m }')"
      else
        echo "  the devices did not connect"
      fi
    fi
    stop_all
  fi
  backend=""
  [ -n "$CLIENT_UPLOADS" ] && LOG_LEVEL=3 start_gateway
  if [ "$backend" = gateway ]; then
    # Device 1 reads everything and answers nothing within the time-outs.
    taskset -c "$DEVSIM_CPUS" "$devsim_bin" --port "$dev_port" --count 1 --base-id 1 --latency-ms 600000 -q \
      >"$work/devsim-upload.log" 2>&1 &
    devsim_pids+=($!)
    if ! ctl_wait 1 30 >/dev/null; then
      echo "  the device did not connect"
    else
      for k in $CLIENT_UPLOADS; do
        echo "  $k UpgradeFirmware calls of $CLIENT_UPLOAD_MIB MiB at once to a device that never answers:"
        taskset -c "$CLIENT_CPUS" "$loadctl" -p "$rpc_port" --ca "$work/cert/ca.crt" uploads "$k" 1 \
          --mib "$CLIENT_UPLOAD_MIB" --deadline-s 60 --after 10 --pid "$gw_pid" 2>&1 | sed 's/^/    /' || true
      done
    fi
  fi
  stop_all
  echo "  (RSS: the gateway's resident memory, sampled every 100 ms; rss_back_s: when it was back within 16 MiB of"
  echo "   where it was before the streams, counted from the cancels; ends seen: lines of its log for a stream's end"
  echo "   (\"The client has ended the realtime monitoring\", \"Cannot send the event. Close the log channel\"), counted"
  echo "   from the cancels; full_warnings_after_12s: full-queue warnings logged from 12 s after the cancels, when"
  echo "   only queues that outlived their stream still warn. The uploads end at the device's upgrade time-out"
  echo "   (30 s) unless refused; codes: gRPC status codes, 8 RESOURCE_EXHAUSTED, 13 INTERNAL. The prompt reader:"
  echo "   loadctl subscribe with queue $CLIENT_QUEUE over ${CLIENT_SHARE_SECS} s after 3 s, started 5 s after the"
  echo "   unread streams are open; missing: holes in the reader's per-device runs of event ids; received_s: the"
  echo "   gateway's intake, events read from the links per second; dropped_s: drops of every stream together, as"
  echo "   they are settled.)"
fi

# ---- churn
[ "${SKIP_CHURN:-0}" = 1 ] && exit 0
total=$((CHURN_IN + CHURN_OUT))
read -r wave_secs wave_pct <<<"$CHURN_WAVE"
echo
echo "== Churn: $CHURN_IN devices dialling in and $CHURN_OUT dialled by the gateway, plain TCP =="
# Outgoing links from any local address (the system then reuses ports of
# closed links on loopback), automatic entries dialled every 2 s.
DEVICE_IP="" RECONNECT_MS=2000 start_gateway
if [ "$backend" != gateway ]; then
  echo "  skipped: the churn needs the gateway's connection service"
  stop_all
  exit 0
fi
sleep 2
snapshot() { echo "$(fds_of "$gw_pid") $(threads_of "$gw_pid") $(rss_kib "$gw_pid")"; }
read -r fd0 th0 rss0 < <(snapshot)
echo "  empty gateway: $fd0 descriptors, $th0 threads, RSS $((rss0 / 1024)) MiB"
listen_port="$(free_ports 1)"
taskset -c "$DEVSIM_CPUS" "$devsim_bin" --listen "$listen_port" --count "$CHURN_OUT" --base-id 400000 \
  --drop-interval "$wave_secs" --drop-percent "$wave_pct" --drop-paused --status-interval 0 \
  >"$work/churn-out.log" 2>&1 &
out_pid=$!
devsim_pids+=("$out_pid")
taskset -c "$DEVSIM_CPUS" "$devsim_bin" --port "$dev_port" --count "$CHURN_IN" --base-id 300000 \
  --connect-rate 2000 --reconnect-ms 1000 --drop-interval "$wave_secs" --drop-percent "$wave_pct" --drop-paused \
  --status-interval 0 >"$work/churn-in.log" 2>&1 &
in_pid=$!
devsim_pids+=("$in_pid")
for _ in $(seq 1 100); do grep -q listening "$work/churn-out.log" && break; sleep 0.2; done
ctl() { "$loadctl" -p "$rpc_port" --ca "$work/cert/ca.crt" "$@"; }
t0=$(date +%s.%N)
ctl add-async 400000 "$CHURN_OUT" "$listen_port"
if ! up="$(ctl_wait "$total" 180)"; then
  echo "  only $up of $total devices came up; gateway log tail:"
  tail -5 "$work/gateway.log" | sed 's/^/    /'
  stop_all
  exit 1
fi
echo "  $total devices up in $(echo "$(date +%s.%N) - $t0" | bc -l | xargs printf '%.1f') s: $(ctl status)"
sleep 5
read -r fd1 th1 rss1 < <(snapshot)
echo "  all connected: $fd1 descriptors, $th1 threads, RSS $((rss1 / 1024)) MiB"

t0=$(date +%s.%N)
ctl disconnect-all
sleep 0.5
echo "  DisconnectAll, 0.5 s later: $(ctl status)"
if back="$(ctl_wait "$total" 120)"; then
  echo "  every device back $(echo "$(date +%s.%N) - $t0" | bc -l | xargs printf '%.1f') s after DisconnectAll ($back)"
else
  echo "  NOT every device came back after DisconnectAll: $back; $(ctl status)"
fi

echo "  waves for $CHURN_SECS s: every $wave_secs s each connected device drops with a chance of $wave_pct %"
kill -USR1 "$in_pid" "$out_pid"
end=$(($(date +%s) + CHURN_SECS))
while [ "$(date +%s)" -lt "$end" ]; do
  sleep 10
  echo "    $(ctl status)  fds=$(fds_of "$gw_pid") threads=$(threads_of "$gw_pid") rss_mib=$(($(rss_kib "$gw_pid") / 1024))"
done
kill -USR1 "$in_pid" "$out_pid"
t0=$(date +%s.%N)
if back="$(ctl_wait "$total" 120)"; then
  echo "  every device back $(echo "$(date +%s.%N) - $t0" | bc -l | xargs printf '%.1f') s after the last wave ($back)"
else
  echo "  NOT every device came back after the waves: $back; $(ctl status)"
fi
sleep 5
read -r fd2 th2 rss2 < <(snapshot)
printf '  %-14s %12s %12s %12s\n' "" "before" "after" "change"
printf '  %-14s %12d %12d %+12d\n' descriptors "$fd1" "$fd2" $((fd2 - fd1))
printf '  %-14s %12d %12d %+12d\n' threads "$th1" "$th2" $((th2 - th1))
printf '  %-14s %12.1f %12.1f %+11.1f%%\n' "RSS MiB" "$(echo "$rss1 / 1024" | bc -l)" "$(echo "$rss2 / 1024" | bc -l)" \
  "$(echo "($rss2 - $rss1) * 100 / $rss1" | bc -l)"
for p in "$in_pid" "$out_pid"; do kill -INT "$p" 2>/dev/null || true; done
sleep 1
grep -h final "$work/churn-in.log" "$work/churn-out.log" | sed 's/^/  /'
echo "  (before: all $total devices connected, before DisconnectAll; after: all back after the waves. Device links"
echo "   are plain TCP; drops are made by the devices, which dial in again after 1 s or are dialled again at the"
echo "   gateway's next 2 s pass.)"
stop_all
