#!/usr/bin/env bash
# The nine table checks through the REST server on the real engine against the plain SQL
# that finds the same rows, run by psql on the same data in the same run: boreholes with 95
# samples (5% of the boreholes have none) and 20 inclinometry stations each, five workings
# per borehole with 20 samples each, about 1% of the rows carrying each defect (the data
# set and the statements of the engine's checks benchmark, engine/exchange/bench). The
# tables and the seven components (min 0, max 10) are made through the routes, the rows by
# SQL. hyperfine runs each pair interleaved with a warm-up run: curl POST
# "/table/{TID}/check" against psql with the check's statements. Before timing, the rows
# each side names must be the same. Prints both medians, the ratio server/SQL (goal: 1.5 or
# less), the findings and the statements each side sends. Each psql run pays its start,
# login and a new backend, which the server's long-lived connection does not: the same
# statements are also timed inside one psql session (\timing, a warm-up run, then the
# median of the runs), and the server's time against that is printed too, with psql's and
# curl's start alone. Phase times go out as the script runs. Every process started here is
# stopped by its PID.
#
# usage: checks.sh [build-dir] [boreholes] [runs]    (10000 boreholes and 3 runs by default)
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)
BUILD=$(cd "${1:-$REPO/build}" && pwd)
N=${2:-10000}
RUNS=${3:-3}
THREADS=1
source "$HERE/engine_server.sh"
bench_require_tools hyperfine psql curl python3
# phase <text>: the seconds since the previous phase, printed as the script goes.
PHASE_START=$EPOCHREALTIME
phase() {
  local now=$EPOCHREALTIME
  awk -v a="$now" -v b="$PHASE_START" -v t="$1" 'BEGIN { printf "  %7.1f s  %s\n", a - b, t }'
  PHASE_START=$now
}
bench_start checks
phase "cluster and server started"
id_of() { python3 -c 'import json, sys; print(json.load(sys.stdin)["ID"])'; }
NW=$((N * 5))

echo "seeding: $N boreholes, $NW workings"
PID=$(request POST /projects/newproject '{"newname": "Checks bench"}' | id_of)
HOLES=$(request POST "/project/$PID/newtable" '{"grouptable": 20, "nametable": "Boreholes"}' | id_of)
WORKINGS=$(request POST "/project/$PID/newtable" '{"grouptable": 30, "nametable": "Workings"}' | id_of)
child() { sql "SELECT gt_id FROM geotables WHERE gt_pid = '$1' AND gt_type = $2"; }
data() { sql "SELECT 'public.' || lower(gt_table) FROM geotables WHERE gt_id = '$1'"; }
SAMPLES=$(child "$HOLES" 22)
INCLIN=$(child "$HOLES" 21)
WSAMPLES=$(child "$WORKINGS" 31)
declare -A COMPONENT
for c in c1 c2 c3 c4 c5 c6 c7; do
  COMPONENT[$c]=$(request POST "/table/$SAMPLES/newcolumn" "{\"newname\": \"Компонент $c\", \"colname\": \"$c\",
    \"typedata\": 1, \"typecolumn\": 101, \"component\": true, \"min\": 0, \"max\": 10}" | id_of)
done
phase "tables and components made through the routes"
H=$(data "$HOLES") INC=$(data "$INCLIN") S=$(data "$SAMPLES") W=$(data "$WORKINGS") WS=$(data "$WSAMPLES")
sql "INSERT INTO $H (id, borehole_name, x, y, z, col_length) OVERRIDING SYSTEM VALUE
     SELECT g, 'С-' || g, g, g, 100, CASE WHEN g % 100 = 7 THEN 150 ELSE 200 END FROM generate_series(1, $N) g"
phase "boreholes"
sql "INSERT INTO $INC (pid, borehole_name, depth, azimuth, corner) SELECT h, 'С-' || h, st * 10,
     CASE WHEN (h * 5 + st) % 100 = 8 THEN 400 ELSE (h * 37 + st * 11) % 360 END,
     CASE WHEN (h * 5 + st) % 100 = 9 THEN -100 ELSE -60 END FROM generate_series(1, $N) h, generate_series(0, 19) st"
phase "inclinometry"
sql "INSERT INTO $S (pid, borehole_name, sample_number, col_from, col_before, col_length, c1, c2, c3, c4, c5, c6, c7)
     SELECT h, 'С-' || h, 'N' || s, CASE (h * 7 + s) % 100 WHEN 1 THEN s * 2 + 0.5 WHEN 2 THEN s * 2 - 0.5
       WHEN 3 THEN s * 2 + 3 ELSE s * 2 END, s * 2 + 2, 2, CASE WHEN (h * 3 + s) % 100 = 4 THEN NULL ELSE 1 END,
       CASE WHEN (h + s) % 100 = 5 THEN 20 ELSE (h + s) % 10 END, 1, 2, 3, 4, 5
     FROM generate_series(1, $N) h, generate_series(0, 99) s WHERE h % 20 <> 0"
phase "samples"
sql "INSERT INTO $W (id, production_name) OVERRIDING SYSTEM VALUE SELECT g, 'В-' || g FROM generate_series(1, $NW) g"
phase "workings"
sql "INSERT INTO $WS (pid, production_name, sample_number, x_begin, y_begin, z_begin, x_end, y_end, z_end, col_from,
       col_before) SELECT w, 'В-' || w, 'M' || s, w * 1000 + k, k, 0, w * 1000 + k + 1, k, 0, s, s + 1
     FROM generate_series(1, $NW) w, generate_series(0, 19) s,
       LATERAL (SELECT CASE WHEN s > 0 AND (w + s) % 100 = 10 THEN s - 1 ELSE s END AS k) kk"
phase "working samples"
sql "VACUUM ANALYZE $H, $INC, $S, $W, $WS"
phase "VACUUM ANALYZE"

# The plain statements of each check (the engine benchmark's); the rows they name are the
# first and third columns (7: the fifth). "\;" sends 9's two statements as one query
# string, as the engine does, so that its SET LOCAL holds for the SELECT.
plain() {
  case $1 in
    1) echo "SELECT gw.ID, gw.BOREHOLE_NAME, gw.ID FROM $H gw LEFT JOIN $S gw2 ON gw.ID = gw2.PID WHERE gw2.PID IS NULL ORDER BY gw.ID" ;;
    2) echo "SELECT s.pid, s.pname, s.id, s.sample_number FROM (SELECT c.pid, p.BOREHOLE_NAME AS pname, c.id, c.sample_number, c.col_from, lag(c.col_before) OVER (PARTITION BY c.pid ORDER BY c.col_from, c.id) AS prev_before FROM $S c JOIN $H p ON p.id = c.pid) s WHERE s.prev_before < s.col_from AND s.prev_before <> 'NaN' AND s.col_from <> 'NaN' ORDER BY s.pid, s.col_from, s.id" ;;
    3) echo "SELECT s.pid, s.pname, s.id, s.sample_number, s.later, s.earlier FROM (SELECT c.pid, p.BOREHOLE_NAME AS pname, c.id, c.sample_number, c.col_from, COALESCE(lag(c.col_before) OVER w > c.col_from AND lag(c.col_before) OVER w <> 'NaN' AND c.col_from <> 'NaN', false) AS later, COALESCE(c.col_before > lead(c.col_from) OVER w AND c.col_before <> 'NaN' AND lead(c.col_from) OVER w <> 'NaN', false) AS earlier FROM $S c JOIN $H p ON p.id = c.pid WINDOW w AS (PARTITION BY c.pid ORDER BY c.col_from, c.id)) s WHERE s.later OR s.earlier ORDER BY s.pid, s.col_from, s.id" ;;
    4) echo "SELECT b.ID, b.BOREHOLE_NAME, b2.ID as S_ID, b2.SAMPLE_NUMBER FROM $H b JOIN $S b2 ON b.ID = b2.PID WHERE b2.COL_FROM > b2.COL_BEFORE ORDER BY 1, 2, 3, 4" ;;
    5) echo "SELECT b.ID, b.BOREHOLE_NAME, b2.ID as S_ID, b2.SAMPLE_NUMBER FROM $H b JOIN $S b2 ON b.ID = b2.PID WHERE b2.c1 IS NULL ORDER BY 1, 2, 3, 4" ;;
    6) echo "SELECT b.ID, b.PRODUCTION_NAME, b2.ID as S_ID, b2.SAMPLE_NUMBER FROM $W b JOIN $WS b2 ON b.ID = b2.PID JOIN $WS b3 ON b.ID = b3.PID WHERE (b2.ID <> b3.ID) AND (ABS(b2.X_BEGIN - b3.X_BEGIN)<0.0001) AND (ABS(b2.Y_BEGIN - b3.Y_BEGIN)<0.0001) AND (ABS(b2.Z_BEGIN - b3.Z_BEGIN)<0.0001) AND (ABS(b2.X_END - b3.X_END)<0.0001) AND (ABS(b2.Y_END - b3.Y_END)<0.0001) AND (ABS(b2.Z_END - b3.Z_END)<0.0001) ORDER BY 1, 2, 3, 4" ;;
    7) echo "SELECT g20.id AS id, g20.borehole_name AS bh_name, g20.col_length, g21.\"depth\", g21.id as inc_rec_id FROM $INC g21 INNER JOIN $H g20 ON g21.pid=g20.id WHERE g21.\"depth\" > g20.col_length ORDER BY g20.id, g21.id;
SELECT g20.id AS id, g20.borehole_name AS bh_name, g20.col_length, g22.col_before, g22.id as sample_rec_id FROM $S g22 INNER JOIN $H g20 ON g22.pid=g20.id WHERE g22.col_before > g20.col_length ORDER BY g20.id, g22.id" ;;
    8) echo "SELECT b.ID, b.BOREHOLE_NAME, b2.ID as S_ID, b2.SAMPLE_NUMBER, b2.c2 as S_COMP FROM $H b JOIN $S b2 ON b.ID = b2.PID WHERE b2.c2 < 0 OR 10 < b2.c2 ORDER BY 1, 3" ;;
    9) echo "SET LOCAL max_parallel_workers_per_gather = 0 \\; SELECT b.id, b.borehole_name, b2.id, CASE WHEN (b2.azimuth IS NULL) or (b2.azimuth < 0 or b2.azimuth > 360) THEN 1 ELSE 0 END AS err1, CASE WHEN (b2.corner IS NULL) or (b2.corner < -90 or b2.corner > 90) THEN 2 ELSE 0 END AS err2 FROM $H b JOIN $INC b2 ON b.ID = b2.PID WHERE b2.azimuth IS NULL OR b2.azimuth < 0 OR b2.azimuth > 360 OR b2.corner IS NULL OR b2.corner < -90 OR b2.corner > 90 ORDER BY 1, 3" ;;
  esac
}
body() {
  case $1 in
    5) echo "{\"cod\": 5, \"cid\": \"${COMPONENT[c1]}\", \"tid\": \"$SAMPLES\"}" ;;
    8) echo "{\"cod\": 8, \"cid\": \"${COMPONENT[c2]}\", \"tid\": \"$SAMPLES\"}" ;;
    *) echo "{\"cod\": $1}" ;;
  esac
}
table() { [[ $1 == 6 ]] && echo "$WORKINGS" || echo "$HOLES"; }

# The rows each side names, "<parent> <row>" per line, sorted (check 1: the parents).
server_rows() {
  python3 -c '
import json, sys
found = json.load(sys.stdin)
for group in found:
    if not isinstance(group, dict): continue
    if "Samples" not in group and "Inclin" not in group: print(group["ID"], group["ID"]); continue
    for key in ("Inclin", "Samples"):
        for item in group.get(key, []): print(group["ID"], key[0] + str(item["ID"]))' | sort -u
}
sql_rows() {
  if [[ $1 == 7 ]]; then
    plain 7 | head -1 | psql -qAt -F' ' | awk '{print $1, "I" $5}'
    plain 7 | tail -1 | psql -qAt -F' ' | awk '{print $1, "S" $5}'
  elif [[ $1 == 9 ]]; then
    plain 9 | psql -qAt -F' ' | awk '{print $1, "I" $3}'
  elif [[ $1 == 1 ]]; then
    plain 1 | psql -qAt -F' ' | awk '{print $1, $1}'
  else
    plain "$1" | psql -qAt -F'|' | awk -F'|' '{print $1, "S" $3}'
  fi | sort -u
}

super_sql() {
  psql -qAt -h "$LODE_TEST_PGSOCKETDIR" -p "$LODE_TEST_PGPORT" -U "$LODE_TEST_PGSUPERUSER" -d postgres -c "$1"
}
super_sql "CREATE EXTENSION IF NOT EXISTS pg_stat_statements"
statements_so_far() {
  super_sql "SELECT coalesce(sum(calls), 0) FROM pg_stat_statements WHERE dbid = (SELECT oid FROM pg_database
    WHERE datname = '$DB') AND userid = (SELECT oid FROM pg_roles WHERE rolname = '$PGUSER')"
}

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
# Each client's start and one round trip alone, which every run below pays.
hyperfine -N --style basic --warmup 1 --runs 5 --export-json "$WORK/start.json" \
  -n psql "psql -qAt -o /dev/null -c 'SELECT 1'" -n curl "curl -sf -o /dev/null $URL/server_info" \
  >"$WORK/hyperfine.txt" 2>&1 || { cat "$WORK/hyperfine.txt"; exit 1; }
STARTS=$(python3 -c 'import json, sys
r = {x["command"]: x["median"] * 1000 for x in json.load(open(sys.argv[1]))["results"]}
print("psql start, login and SELECT 1 alone: %.1f ms; curl GET /server_info alone: %.1f ms" % (r["psql"], r["curl"]))' \
  "$WORK/start.json")
phase "client starts timed"
# warm_sql <file>: the median ms of the statements' runs inside one psql session.
warm_sql() {
  { echo '\timing on'; for _ in $(seq $((RUNS + 1))); do cat "$1"; echo ';'; done; } |
    LC_ALL=C psql -qAt -o /dev/null | python3 -c '
import re, statistics, sys
runs, count = [], int(sys.argv[1])
times = [float(m) for m in re.findall(r"^Time: ([0-9.]+) ms", sys.stdin.read(), re.M)]
per_run = len(times) // (count + 1)  # check 7 sends two statements per run
if per_run == 0: sys.exit("psql printed no timings")
for i in range(1, count + 1): runs.append(sum(times[i * per_run:(i + 1) * per_run]))
print(f"{statistics.median(runs):.1f}")' "$RUNS"
}
printf '%-5s %10s %10s %7s %12s %11s %13s %11s\n' check "server ms" "SQL ms" ratio "SQL warm ms" "warm ratio" \
  findings statements >"$WORK/table.txt"
for cod in 1 2 3 4 5 6 7 8 9; do
  path="/table/$(table $cod)/check"
  request POST "$path" "$(body $cod)" | server_rows >"$WORK/server.rows"
  phase "check $cod: the server's findings"
  sql_rows $cod >"$WORK/sql.rows"
  phase "check $cod: the SQL's findings"
  if ! cmp -s "$WORK/server.rows" "$WORK/sql.rows"; then
    echo "check $cod: the two sides name different rows"
    diff "$WORK/server.rows" "$WORK/sql.rows" | head -5
    exit 1
  fi
  before=$(statements_so_far)
  request POST "$path" "$(body $cod)" >/dev/null
  statements=$(($(statements_so_far) - before))
  phase "check $cod: statements counted"
  plain $cod >"$WORK/plain.sql"
  printf 'curl -sf -o /dev/null -X POST -H "Authorization: %s" -H "Content-Type: application/json" -d %q %q\n' \
    "${SESSIONS[0]}" "$(body $cod)" "$URL$path" >"$WORK/server.sh"
  echo "psql -qAt -o /dev/null -f $WORK/plain.sql" >"$WORK/sql.sh"
  hyperfine -N --style basic --warmup 1 --runs "$RUNS" --export-json "$WORK/times.json" \
    -n server "bash $WORK/server.sh" -n sql "bash $WORK/sql.sh" >"$WORK/hyperfine.txt" 2>&1 ||
    { cat "$WORK/hyperfine.txt"; exit 1; }
  phase "check $cod: hyperfine"
  warm=$(warm_sql "$WORK/plain.sql")
  phase "check $cod: SQL in one session"
  python3 - "$WORK/times.json" "$cod" "$(wc -l <"$WORK/server.rows")/$(wc -l <"$WORK/sql.rows")" "$statements" \
    "$(grep -c ';\|^SELECT\|^WITH' "$WORK/plain.sql")" "$warm" >>"$WORK/table.txt" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
s, q, warm = r["server"]["median"] * 1000, r["sql"]["median"] * 1000, float(sys.argv[6])
print(f"{sys.argv[2]:<5} {s:10.1f} {q:10.1f} {s / q:7.2f} {warm:12.1f} {s / warm:11.2f} {sys.argv[3]:>13}"
      f" {sys.argv[4] + '/' + sys.argv[5]:>11}")
PY
done
echo
echo "$N boreholes, $NW workings; $RUNS runs each (hyperfine, warm-up 1, medians); load before $LOAD_BEFORE," \
  "after $(cut -d' ' -f1-3 /proc/loadavg)"
cat "$WORK/table.txt"
echo "$STARTS"
echo "ratio: server / SQL run by psql (goal: 1.5 or less); warm ratio: server / SQL in one psql session;" \
  "findings: rows named server/SQL, the same rows on both sides; statements: server/SQL per check"
