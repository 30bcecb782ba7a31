#!/usr/bin/env bash
# Paged table-data reads of the REST server on the real engine against the SQL a plain
# client needs for the same page: a kind-11 table with 12 user columns (every value type,
# some NULLs) and 100,000 rows; for each of the five layouts wrk reads GET
# "/table/{TID}/data/<layout>?perpage=500&page=<p>" with p cycling over 1 to 20, against
# pgbench running the page as one JSON text (json_agg over ORDER BY id LIMIT 500 OFFSET) and
# the COUNT(*) the engine sends for "pagination". The same for a POST with a "filter" body
# (an equality on an indexed integer column, the same WHERE on the SQL side), and, with no
# goal, the single-row read GET "/table/{TID}/data/<id>" against row_to_json of the row and
# its count. Printed per read, at one connection and at as many as wrk threads: requests/s,
# mean latency and p99 of each side, the ratio server time / SQL time (mean latencies) and
# the statements each side sends per read (pg_stat_statements). Medians of interleaved
# rounds; loopback only; every run is bounded; every process started here is stopped by
# its PID.
#
# The database lives in a private cluster of its own (scripts/pgtest in a temporary
# folder); the table is made through the routes, its rows by SQL. One login per wrk thread
# (a login's requests take turns at its request gate).
#
# usage: table_data.sh [build-dir] [threads] [seconds] [rounds]
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)
BUILD=$(cd "${1:-$REPO/build}" && pwd)
THREADS=${2:-4}
SECONDS_PER_RUN=${3:-5}
ROUNDS=${4:-3}
source "$REPO/server/framework/bench/bench_functions.sh"

source "$HERE/engine_server.sh"
bench_require_tools wrk pgbench psql curl python3
bench_start table_data
id_of() { python3 -c 'import json, sys; print(json.load(sys.stdin)["ID"])'; }

# ---- the table: 12 user columns through the routes, 100,000 rows by SQL ----
echo "seeding: a kind-11 table with 12 user columns and 100,000 rows"
PID=$(request POST /projects/newproject '{"newname": "Table data bench"}' | id_of)
TID=$(request POST "/project/$PID/newtable" '{"grouptable": 11, "nametable": "Rows"}' | id_of)
COLUMNS=(i1:0 i2:0 i3:0 d1:1 d2:1 d3:1 b1:2 b2:2 s1:3 s2:3 s3:3 t1:4)
for c in "${COLUMNS[@]}"; do
  request POST "/table/$TID/newcolumn" \
    "{\"newname\": \"${c%%:*}\", \"colname\": \"${c%%:*}\", \"typedata\": ${c##*:}, \"typecolumn\": 101}" >/dev/null
done
DATA=$(sql "SELECT lower(gt_table) FROM geotables WHERE gt_id = '$TID'")
# NULLs in every type but Boolean, which the engine makes NOT NULL.
sql "INSERT INTO public.\"$DATA\" (i1, i2, i3, d1, d2, d3, b1, b2, s1, s2, s3, t1)
     SELECT g % 1000, CASE WHEN g % 7 = 0 THEN NULL ELSE g END, g % 13, g / 7.0,
            CASE WHEN g % 5 = 0 THEN NULL ELSE g * 1.5 END, sqrt(g), g % 2 = 0,
            g % 3 = 1, 'sample ' || g,
            CASE WHEN g % 11 = 0 THEN NULL ELSE md5(g::text) END, 'Ж-' || (g % 97),
            CASE WHEN g % 9 = 0 THEN NULL ELSE timestamp '2020-01-01' + g * interval '1 minute' END
     FROM generate_series(1, 100000) g"
sql "CREATE INDEX ON public.\"$DATA\" (i1)"
sql "ANALYZE public.\"$DATA\""
ROW_ID=$(sql "SELECT id FROM public.\"$DATA\" ORDER BY id OFFSET 50000 LIMIT 1")
FILTER='{"filter": {"name": "i1", "operator": "=", "value": 500}}'

# ---- the reads and their SQL ----
LAYOUTS=(bycol byrow byarray byobj byarrayobj)
NAMES=("${LAYOUTS[@]}" filter row)
PAGE="SELECT json_agg(t) FROM (SELECT * FROM public.\"$DATA\" ORDER BY id LIMIT 500 OFFSET (:p - 1) * 500) t;"
COUNT="SELECT COUNT(*) AS C FROM (SELECT * FROM public.\"$DATA\") q;"
for layout in "${LAYOUTS[@]}"; do printf '\\set p random(1, 20)\n%s\n%s\n' "$PAGE" "$COUNT" >"$WORK/$layout.sql"; done
printf '%s\n%s\n' \
  "SELECT json_agg(t) FROM (SELECT * FROM public.\"$DATA\" WHERE i1 = 500 ORDER BY id LIMIT 500 OFFSET 0) t;" \
  "SELECT COUNT(*) AS C FROM (SELECT * FROM public.\"$DATA\" WHERE i1 = 500) q;" >"$WORK/filter.sql"
printf '%s\n%s\n' "SELECT row_to_json(t) FROM public.\"$DATA\" t WHERE id = $ROW_ID;" \
  "SELECT COUNT(*) AS C FROM (SELECT * FROM public.\"$DATA\" WHERE id = $ROW_ID) q;" >"$WORK/row.sql"

# The wrk script per read: each thread its login; pages 1 to 20 in turn (a GET of a
# layout), the filter body (POST) or the one row.
lua() {
  printf 'local sessions = {'
  printf '"%s", ' "${SESSIONS[@]}"
  printf '}\nlocal n = 0\nlocal kind = "%s"\nlocal tid = "%s"\nlocal row = "%s"\nlocal body = [[%s]]\n' \
    "$1" "$TID" "$ROW_ID" "$FILTER"
  cat <<'EOF'
function setup(thread)
  n = n + 1
  thread:set("session", sessions[n])
end
local page = 0
function init(args)
  wrk.headers["Authorization"] = session
  wrk.headers["Content-Type"] = "application/json"
end
function request()
  if kind == "filter" then
    return wrk.format("POST", "/table/" .. tid .. "/data/byarrayobj?perpage=500&page=1", nil, body)
  end
  if kind == "row" then return wrk.format("GET", "/table/" .. tid .. "/data/" .. row) end
  page = page % 20 + 1
  return wrk.format("GET", "/table/" .. tid .. "/data/" .. kind .. "?perpage=500&page=" .. page)
end
EOF
}
for name in "${NAMES[@]}"; do lua "$name" >"$WORK/$name.lua"; done

# Every read answers 200 before anything is measured.
for layout in "${LAYOUTS[@]}"; do
  [[ $(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: ${SESSIONS[0]}" -H 'Content-Type: application/json' \
    "$URL/table/$TID/data/$layout?perpage=500&page=20") == 200 ]] || { echo "$layout does not answer 200"; exit 1; }
done
[[ $(request POST "/table/$TID/data/byarrayobj?perpage=500&page=1" "$FILTER" |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["pagination"]["items"])') == 100 ]] ||
  { echo "the filter does not select its 100 rows"; exit 1; }

# Statements per read: the server's from pg_stat_statements, the SQL side's from its script.
super_sql() {
  psql -qAt -h "$LODE_TEST_PGSOCKETDIR" -p "$LODE_TEST_PGPORT" -U "$LODE_TEST_PGSUPERUSER" -d postgres -c "$1"
}
super_sql "CREATE EXTENSION IF NOT EXISTS pg_stat_statements"
statements_so_far() {
  super_sql "SELECT coalesce(sum(calls), 0) FROM pg_stat_statements WHERE dbid = (SELECT oid FROM pg_database
    WHERE datname = '$DB') AND userid = (SELECT oid FROM pg_roles WHERE rolname = '$PGUSER')"
}
declare -A SERVER_STATEMENTS SQL_STATEMENTS
for name in "${NAMES[@]}"; do
  case $name in
    filter) read_once() { request POST "/table/$TID/data/byarrayobj?perpage=500&page=1" "$FILTER" >/dev/null; } ;;
    row) read_once() { request GET "/table/$TID/data/$ROW_ID" >/dev/null; } ;;
    *) read_once() { request GET "/table/$TID/data/$name?perpage=500&page=3" >/dev/null; } ;;
  esac
  read_once
  before=$(statements_so_far)
  read_once
  SERVER_STATEMENTS[$name]=$(($(statements_so_far) - before))
  SQL_STATEMENTS[$name]=$(grep -c '^SELECT' "$WORK/$name.sql")
done

# http <connections> <name>: "<requests/s> <p99 us> <cpu us/req> <mean us> <non-2xx> <p50 us>"
http() { wrk_summary "$SERVER_PID" -t"$1" -c"$1" -d"${SECONDS_PER_RUN}s" -s "$WORK/$2.lua" "$URL"; }
# pgsql <clients> <name>: "<transactions/s> <mean us> <p99 us>", from pgbench's log of
# every transaction.
pgsql() {
  rm -f "$WORK"/pgbench_log.*
  (cd "$WORK" && pgbench -n -c"$1" -j"$1" -T"$SECONDS_PER_RUN" -l -f "$WORK/$2.sql" 2>/dev/null) |
    awk '/^tps/ {print $3}' >"$WORK/tps"
  cat "$WORK"/pgbench_log.* | awk '{print $3}' | sort -n |
    awk -v tps="$(cat "$WORK/tps")" '{a[NR]=$1; s+=$1} END {
      i=int(NR*0.99); if (i<1) i=1; printf "%.0f %.0f %.0f\n", tps, (NR ? s/NR : 0), a[i]}'
}

declare -A RPS MEAN P99 TPS SMEAN SP99
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
for clients in 1 "$THREADS"; do
  http "$clients" bycol >/dev/null # warm-up
  pgsql "$clients" bycol >/dev/null
  for round in $(seq "$ROUNDS"); do
    for name in "${NAMES[@]}"; do
      key="$clients $name"
      # Interleaved, the order swapped each round.
      if ((round % 2)); then
        read -r rps p99 _ mean bad _ < <(http "$clients" "$name")
        read -r tps smean sp99 < <(pgsql "$clients" "$name")
      else
        read -r tps smean sp99 < <(pgsql "$clients" "$name")
        read -r rps p99 _ mean bad _ < <(http "$clients" "$name")
      fi
      [[ $bad == 0 ]] || echo "warning: $bad replies other than 2xx on $name"
      RPS[$key]+="$rps " MEAN[$key]+="$mean " P99[$key]+="$p99 " TPS[$key]+="$tps " SMEAN[$key]+="$smean "
      SP99[$key]+="$sp99 "
      echo "round $round, $clients connection(s), $name: HTTP $rps req/s mean $mean us p99 $p99 us |" \
        "SQL $tps tps mean $smean us p99 $sp99 us"
    done
  done
done

echo
echo "threads $THREADS, ${SECONDS_PER_RUN}s x $ROUNDS rounds (medians); load before $LOAD_BEFORE, after" \
  "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-10s %5s %10s %9s %9s %9s %9s %9s %7s %11s\n' read conns "HTTP req/s" "mean us" "p99 us" "SQL tps" \
  "mean us" "p99 us" ratio "statements"
for clients in 1 "$THREADS"; do
  for name in "${NAMES[@]}"; do
    key="$clients $name"
    # shellcheck disable=SC2086
    awk -v n="$name" -v c="$clients" -v r="$(m ${RPS[$key]})" -v hm="$(m ${MEAN[$key]})" -v hp="$(m ${P99[$key]})" \
      -v t="$(m ${TPS[$key]})" -v sm="$(m ${SMEAN[$key]})" -v sp="$(m ${SP99[$key]})" \
      -v st="${SERVER_STATEMENTS[$name]}/${SQL_STATEMENTS[$name]}" 'BEGIN {
      printf "%-10s %5d %10.0f %9.0f %9.0f %9.0f %9.0f %9.0f %7s %11s\n", n, c, r, hm, hp, t, sm, sp,
             (sm > 0 ? sprintf("%.2f", hm / sm) : "-"), st}'
  done
done
echo "ratio: server mean latency / SQL mean latency (goal for the five layouts at one connection: 1.25 or less);"
echo "statements: sent to PostgreSQL per read by the server / by the SQL side; the row read has no goal."
