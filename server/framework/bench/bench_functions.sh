# shellcheck shell=bash
# Shared by the benchmark scripts (sourced): a process's CPU time, medians, and one bounded
# wrk run summed up as throughput, p99, mean latency and server CPU per request.

# Server CPU time (user + system) in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
TICK=$(getconf CLK_TCK)

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
# The median of the arguments.
m() { printf '%s\n' "$@" | median; }

# wrk_summary <server pid> <wrk arguments...>
# Prints "<requests/s> <p99 in microseconds> <server CPU microseconds per request>
# <mean latency in microseconds> <non-2xx replies> <p50 in microseconds>". CPU per request is the least
# disturbed by other load on the machine.
wrk_summary() {
  local pid=$1 before after out
  shift
  before=$(cpu_ticks "$pid")
  out=$(wrk --latency "$@")
  after=$(cpu_ticks "$pid")
  awk -v ticks=$((after - before)) -v hz="$TICK" '
    function us(v,   u) { u=1; if (v ~ /us$/) u=1; else if (v ~ /ms$/) u=1000; else if (v ~ /s$/) u=1000000;
                          gsub(/[a-z]+$/, "", v); return v*u }
    /requests in/ {n=$1}
    /Requests\/sec/ {rps=$2}
    /Non-2xx/ {bad=$NF}
    $1=="Latency" && mean=="" {mean=us($2)}
    $1=="50%" {p50=us($2)}
    $1=="99%" {p99=us($2)}
    END {printf "%.0f %.0f %.2f %.0f %d %.0f\n", rps, p99, (n > 0 ? ticks * 1000000 / hz / n : 0), mean, bad, p50}' <<<"$out"
}
