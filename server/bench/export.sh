#!/usr/bin/env bash
# The export route of the REST server on the real engine against psql's \copy of the same
# rows: a kind-22 sample table of 13 columns (pid, borehole_name, sample_number, col_from,
# col_before, col_length and seven double components), 100 samples under each borehole,
# made through the routes and filled by SQL. hyperfine runs, interleaved with warm-up runs,
#   server  curl POST "/table/{TID}/export" of every column (encoding 1, ";"), the file
#           written to disk by curl;
#   sql     psql \copy (SELECT <the same columns> FROM <data table> ORDER BY pid, col_from)
#           TO '<file>' WITH (FORMAT csv, HEADER, DELIMITER ';').
# Before timing, both files must hold the same lines (quotes taken away: the engine quotes
# every text, COPY only where needed). Prints both means, the ratio server/SQL (goal: 3 or
# less), the statements each side sends per export (pg_stat_statements) and the server's
# peak resident memory (VmHWM) before the first export and after the last, and its resident memory
# (VmRSS) before the first export, right after the last and once it has idled IDLE_SECONDS (60 by
# default): memory the exports freed goes back to the system. Every process started here is
# stopped by its PID.
#
# usage: [IDLE_SECONDS=n] export.sh [build-dir] [rows] [runs]    (rows a multiple of 100; 100000 by default)
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)
BUILD=$(cd "${1:-$REPO/build}" && pwd)
ROWS=${2:-100000}
RUNS=${3:-5}
THREADS=1
source "$HERE/engine_server.sh"
bench_require_tools hyperfine psql curl python3
bench_start export
id_of() { python3 -c 'import json, sys; print(json.load(sys.stdin)["ID"])'; }

HOLES=$((ROWS / 100))
echo "seeding: $HOLES boreholes with 100 samples each ($ROWS rows, 13 columns)"
PID=$(request POST /projects/newproject '{"newname": "Export bench"}' | id_of)
# The engine exports only under a project with its coordinate parameters.
request PUT "/project/$PID" '{"xgeo": 1000, "ygeo": 2000, "xmin": 0, "ymin": 0, "azimuth": 0}' >/dev/null
TID=$(request POST "/project/$PID/newtable" '{"grouptable": 20, "nametable": "Boreholes"}' | id_of)
SAMPLES=$(sql "SELECT gt_id FROM geotables WHERE gt_pid = '$TID' AND gt_type = 22")
for c in c1 c2 c3 c4 c5 c6 c7; do
  request POST "/table/$SAMPLES/newcolumn" \
    "{\"newname\": \"$c\", \"colname\": \"$c\", \"typedata\": 1, \"typecolumn\": 101}" >/dev/null
done
HOLE_DATA=$(sql "SELECT lower(gt_table) FROM geotables WHERE gt_id = '$TID'")
DATA=$(sql "SELECT lower(gt_table) FROM geotables WHERE gt_id = '$SAMPLES'")
sql "INSERT INTO public.\"$HOLE_DATA\" (borehole_name, x, y, z, col_length)
     SELECT 'С-' || g, g, g, 100, 200 FROM generate_series(1, $HOLES) g"
# Values with short decimal forms, so that both sides write them alike.
sql "INSERT INTO public.\"$DATA\" (pid, borehole_name, sample_number, col_from, col_before, col_length,
                                   c1, c2, c3, c4, c5, c6, c7)
     SELECT h.id, h.borehole_name, 'N' || s, s * 2, s * 2 + 2, 2, s % 10, (s % 4) * 0.25, h.id % 7, 1.5, s, 0.125, -s
     FROM public.\"$HOLE_DATA\" h, generate_series(0, 99) s"
sql "ANALYZE public.\"$DATA\""

COLUMNS=(pid borehole_name sample_number col_from col_before col_length c1 c2 c3 c4 c5 c6 c7)
BODY=$(printf '{"source": "%s"}, ' "${COLUMNS[@]}")
BODY="{\"columns\": [${BODY%, }], \"name\": \"samples\", \"encoding\": 1, \"delimiter\": \";\"}"
LIST=$(IFS=,; echo "${COLUMNS[*]}")
cat >"$WORK/server.sh" <<SH
curl -sf -o "$WORK/server.csv" -X POST -H "Authorization: ${SESSIONS[0]}" -H 'Content-Type: application/json' \
  -d '$BODY' "$URL/table/$SAMPLES/export"
SH
cat >"$WORK/sql.sh" <<SH
psql -qAt -c "\\\\copy (SELECT $LIST FROM public.\\"$DATA\\" ORDER BY pid, col_from) TO '$WORK/sql.csv' WITH (FORMAT csv, HEADER, DELIMITER ';')"
SH

hwm() { awk '/VmHWM/ {print $2}' "/proc/$SERVER_PID/status"; }
rss() { awk '/VmRSS/ {print $2}' "/proc/$SERVER_PID/status"; }
IDLE_SECONDS=${IDLE_SECONDS:-60}
HWM_BEFORE=$(hwm)
RSS_BEFORE=$(rss)
# Both files hold the same lines.
bash "$WORK/server.sh"
bash "$WORK/sql.sh"
same() { tr -d '"\r' <"$1" | sort; }
if ! cmp -s <(same "$WORK/server.csv") <(same "$WORK/sql.csv"); then
  echo "the two files differ:"
  diff <(same "$WORK/server.csv") <(same "$WORK/sql.csv") | head -5
  exit 1
fi
echo "both files: $(wc -l <"$WORK/sql.csv") lines, $(wc -c <"$WORK/server.csv") bytes from the server"

# Statements per export: the server's from pg_stat_statements, the SQL side's one COPY.
super_sql() {
  psql -qAt -h "$LODE_TEST_PGSOCKETDIR" -p "$LODE_TEST_PGPORT" -U "$LODE_TEST_PGSUPERUSER" -d postgres -c "$1"
}
super_sql "CREATE EXTENSION IF NOT EXISTS pg_stat_statements"
statements_so_far() {
  super_sql "SELECT coalesce(sum(calls), 0) FROM pg_stat_statements WHERE dbid = (SELECT oid FROM pg_database
    WHERE datname = '$DB') AND userid = (SELECT oid FROM pg_roles WHERE rolname = '$PGUSER')"
}
before=$(statements_so_far)
bash "$WORK/server.sh"
SERVER_STATEMENTS=$(($(statements_so_far) - before))

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
hyperfine -N --style basic --warmup 1 --runs "$RUNS" --export-json "$WORK/times.json" \
  -n server "bash $WORK/server.sh" -n sql "bash $WORK/sql.sh" >"$WORK/hyperfine.txt" 2>&1 ||
  { cat "$WORK/hyperfine.txt"; exit 1; }
HWM_AFTER=$(hwm)
RSS_AFTER=$(rss)
sleep "$IDLE_SECONDS"
RSS_IDLE=$(rss)

echo
echo "rows $ROWS, $RUNS runs each (hyperfine, warm-up 1); load before $LOAD_BEFORE, after $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$WORK/times.json" "$SERVER_STATEMENTS" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
s, q = r["server"], r["sql"]
print(f"server {s['mean'] * 1000:.1f} ms (sd {(s['stddev'] or 0) * 1000:.1f}, median {s['median'] * 1000:.1f})")
print(f"sql    {q['mean'] * 1000:.1f} ms (sd {(q['stddev'] or 0) * 1000:.1f}, median {q['median'] * 1000:.1f})")
print(f"ratio server/sql (means) {s['mean'] / q['mean']:.2f} (goal: 3 or less); statements per export {sys.argv[2]}/1")
PY
echo "server peak resident memory (VmHWM): $HWM_BEFORE kB before the first export, $HWM_AFTER kB after the last" \
  "(growth $((HWM_AFTER - HWM_BEFORE)) kB)"
echo "server resident memory (VmRSS): $RSS_BEFORE kB before the first export, $RSS_AFTER kB after the last," \
  "$RSS_IDLE kB after $IDLE_SECONDS s idle"
