#!/usr/bin/env bash
# Requests/s and p99 latency of a trivial route through the framework layer against bare
# libmicrohttpd answering the same bytes. Runs alternate between the two servers; the
# medians are printed with the ratio. Loopback only; every wrk run is bounded.
#
# usage: run_bench.sh [build-dir] [threads] [seconds] [rounds] [connections]
set -euo pipefail

BUILD=${1:-$(dirname "$0")/../../../build}
THREADS=${2:-2}
SECONDS_PER_RUN=${3:-5}
ROUNDS=${4:-5}
CONNECTIONS=${5:-64}
LAYER_PORT=18481
BARE_PORT=18482

command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)"; exit 1; }
LAYER_BIN=$(find "$BUILD" -name web_bench_server -type f -perm -u+x | head -1)
BARE_BIN=$(find "$BUILD" -name web_bare_mhd_server -type f -perm -u+x | head -1)
[[ -n $LAYER_BIN && -n $BARE_BIN ]] || { echo "build web_bench_server and web_bare_mhd_server in $BUILD first"; exit 1; }

"$LAYER_BIN" $LAYER_PORT "$THREADS" & LAYER_PID=$!
"$BARE_BIN" $BARE_PORT "$THREADS" & BARE_PID=$!
trap 'kill $LAYER_PID $BARE_PID 2>/dev/null; wait 2>/dev/null' EXIT
for port in $LAYER_PORT $BARE_PORT; do
  for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/hello" && break; sleep 0.1; done
done

source "$(dirname "$0")/bench_functions.sh"

# Prints "<requests/s> <p99 in microseconds> <server CPU microseconds per request>".
run_wrk() {
  wrk_summary "$2" -t"$THREADS" -c"$CONNECTIONS" -d"${SECONDS_PER_RUN}s" "http://127.0.0.1:$1/hello" | cut -d' ' -f1-3
}

declare -a LAYER_RPS BARE_RPS LAYER_P99 BARE_P99 LAYER_CPU BARE_CPU
run_wrk $BARE_PORT $BARE_PID >/dev/null   # warm-up
run_wrk $LAYER_PORT $LAYER_PID >/dev/null
for round in $(seq "$ROUNDS"); do
  read -r rps p99 cpu < <(run_wrk $BARE_PORT $BARE_PID);   BARE_RPS+=("$rps");  BARE_P99+=("$p99");  BARE_CPU+=("$cpu")
  read -r rps p99 cpu < <(run_wrk $LAYER_PORT $LAYER_PID); LAYER_RPS+=("$rps"); LAYER_P99+=("$p99"); LAYER_CPU+=("$cpu")
  echo "round $round: bare ${BARE_RPS[-1]} req/s p99 ${BARE_P99[-1]} us cpu ${BARE_CPU[-1]} us/req" \
       "| layer ${LAYER_RPS[-1]} req/s p99 ${LAYER_P99[-1]} us cpu ${LAYER_CPU[-1]} us/req"
done

B_RPS=$(m "${BARE_RPS[@]}");  L_RPS=$(m "${LAYER_RPS[@]}")
B_P99=$(m "${BARE_P99[@]}");  L_P99=$(m "${LAYER_P99[@]}")
B_CPU=$(m "${BARE_CPU[@]}");  L_CPU=$(m "${LAYER_CPU[@]}")
echo
echo "threads $THREADS, connections $CONNECTIONS, ${SECONDS_PER_RUN}s x $ROUNDS rounds (medians); load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-22s %12s %12s %16s\n' "" "requests/s" "p99 (us)" "CPU us/request"
printf '%-22s %12.0f %12.0f %16.2f\n' "bare libmicrohttpd" "$B_RPS" "$B_P99" "$B_CPU"
printf '%-22s %12.0f %12.0f %16.2f\n' "framework layer" "$L_RPS" "$L_P99" "$L_CPU"
awk -v l="$L_RPS" -v b="$B_RPS" -v lp="$L_P99" -v bp="$B_P99" -v lc="$L_CPU" -v bc="$B_CPU" \
  'BEGIN {printf "layer / bare: throughput %.3f, p99 %.3f, CPU per request %.3f\n", l/b, (bp > 0 ? lp/bp : 0), (bc > 0 ? lc/bc : 0)}'
