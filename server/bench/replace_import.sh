#!/usr/bin/env bash
# A replace import ("onerror" 2) through the file import route of the REST server on the real
# engine against psql: \copy of the same file into a temporary table and one UPDATE of the
# rows whose values differ, joined on the sample table's key (borehole_name, col_from,
# col_before), as the import matches them.
#
# A borehole table with ROWS/100 boreholes and two sample tables (kind 22) under it, the
# receiving one and its twin, both with seven double components, made through the routes,
# each filled beforehand by SQL with the rows of file_import.sh's file. Two files:
#   unchanged  those rows as they are stored: neither side writes a row;
#   changed    every row's c7 other: both sides write every row (each table is set back by
#              SQL before each run, outside the timed run).
# For each file: one import of each side outside the timing, for the server's reply (its
# size), the statements each side sends (pg_stat_statements) and the server's peak resident
# memory during the import (VmHWM, reset through clear_refs before it) above its resident
# memory before it, against the reply (goal: 2 or less); then hyperfine runs of both sides,
# alternating round by round after a warm-up run, and the ratio of the means server/sql (goal:
# 3 or less). Every process started here is stopped by its PID.
#
# usage: [KINDS="unchanged changed"] replace_import.sh [build-dir] [rows] [runs]   (rows a
#   multiple of 100, 1000000 by default; 3 runs by default)
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)
BUILD=$(cd "${1:-$REPO/build}" && pwd)
ROWS=${2:-1000000}
RUNS=${3:-3}
THREADS=1
source "$HERE/engine_server.sh"
bench_require_tools hyperfine psql curl python3
bench_start replace_import

HOLES=$((ROWS / 100))
echo "seeding: $HOLES boreholes; two sample tables of $ROWS rows (13 columns)"
bench_seed_samples "Replace bench" "$HOLES"

COLUMNS=(pid borehole_name sample_number col_from col_before col_length c1 c2 c3 c4 c5 c6 c7)
LIST=$(IFS=,; echo "${COLUMNS[*]}")
# file_import.sh's rows; c7 + 1000 in the changed file.
write_file() {
  python3 - "$1" "$ROWS" "$2" <<'PY'
import sys
rows, shift = int(sys.argv[2]), int(sys.argv[3])
with open(sys.argv[1], "w", encoding="utf-8", newline="\n") as f:
    f.write("pid;borehole_name;sample_number;col_from;col_before;col_length;c1;c2;c3;c4;c5;c6;c7\n")
    for r in range(rows):
        h, k = r // 100 + 1, r % 100
        f.write(f"{h};С-{h};N{k};{k * 2};{k * 2 + 2};2;{r % 10}.5;{r % 7}.25;1.125;2;3;4;{r % 100 + shift}\n")
PY
}
write_file "$WORK/unchanged.csv" 0
write_file "$WORK/changed.csv" 1000
for table in "$DATA" "$TWIN_DATA"; do
  psql -qAt -c "\\copy public.\"$table\" ($LIST) FROM '$WORK/unchanged.csv' WITH (FORMAT csv, HEADER, DELIMITER ';')"
  sql "VACUUM ANALYZE public.\"$table\""
done

LINKS=$(printf '{"receiver": "%s", "source": "%s"}, ' $(for c in "${COLUMNS[@]}"; do echo "$c $c"; done))
SET=$(for c in "${COLUMNS[@]}"; do printf '%s = r.%s, ' "$c" "$c"; done)
STORED=$(for c in "${COLUMNS[@]}"; do printf 't.%s, ' "$c"; done)
FILE_ROW=$(for c in "${COLUMNS[@]}"; do printf 'r.%s, ' "$c"; done)
for kind in unchanged changed; do
  FID=$(curl -sf -H "Authorization: ${SESSIONS[0]}" -F "file=@$WORK/$kind.csv" "$URL/uploads/newfile" | member fid) ||
    { echo "the upload of $kind.csv failed" >&2; exit 1; }
  BODY="{\"fid\": \"$FID\", \"tid\": \"$SAMPLES\", \"onerror\": 2, \"delimiter\": \";\", \"columns\": [${LINKS%, }]}"
  cat >"$WORK/server_$kind.sh" <<SH
curl -sf -o "$WORK/report_$kind.json" -X POST -H "Authorization: ${SESSIONS[0]}" \
  -H 'Content-Type: application/json' -d '$BODY' "$URL/file/import"
SH
  cat >"$WORK/sql_$kind.sh" <<SH
psql -qAt -v ON_ERROR_STOP=1 <<'SQL'
CREATE TEMP TABLE r (pid int, borehole_name varchar(1500), sample_number varchar(1500), col_from float8,
  col_before float8, col_length float8, c1 float8, c2 float8, c3 float8, c4 float8, c5 float8, c6 float8, c7 float8);
\\copy r ($LIST) FROM '$WORK/$kind.csv' WITH (FORMAT csv, HEADER, DELIMITER ';')
UPDATE public."$TWIN_DATA" t SET ${SET%, } FROM r
  WHERE t.borehole_name = r.borehole_name AND t.col_from = r.col_from AND t.col_before = r.col_before
    AND ROW(${STORED%, }) IS DISTINCT FROM ROW(${FILE_ROW%, });
SQL
SH
done
# The changed file's runs start from the stored rows.
reset() { echo "psql -qAt -c 'UPDATE public.\"$1\" SET c7 = c7 - 1000 WHERE c7 >= 1000' -c 'VACUUM public.\"$1\"'"; }

super_sql() {
  psql -qAt -h "$LODE_TEST_PGSOCKETDIR" -p "$LODE_TEST_PGPORT" -U "$LODE_TEST_PGSUPERUSER" -d postgres -c "$1"
}
super_sql "CREATE EXTENSION IF NOT EXISTS pg_stat_statements"
statements_so_far() {
  super_sql "SELECT coalesce(sum(calls), 0) FROM pg_stat_statements WHERE dbid = (SELECT oid FROM pg_database
    WHERE datname = '$DB') AND userid = (SELECT oid FROM pg_roles WHERE rolname = '$PGUSER')"
}
rss() { awk '/VmRSS/ {print $2}' "/proc/$SERVER_PID/status"; }
hwm() { awk '/VmHWM/ {print $2}' "/proc/$SERVER_PID/status"; }
means() {
  python3 - "$WORK" "$1" <<'PY'
import glob, json, statistics, sys
work, name = sys.argv[1], sys.argv[2]
t = {}
for f in glob.glob(f"{work}/{name}.*.json"):
    for x in json.load(open(f))["results"]:
        t.setdefault(x["command"], []).extend(x["times"])
s, q = (statistics.mean(t[c]) * 1000 for c in ("server", "sql"))
print(f"server {s:.0f} ms, sql {q:.0f} ms (means of {len(t['server'])} runs), ratio server/sql {s / q:.2f} (goal: 3 or less)")
PY
}

for kind in ${KINDS:-unchanged changed}; do
  echo
  echo "== $kind: $ROWS rows"
  [[ $kind == changed ]] && eval "$(reset "$DATA")" && eval "$(reset "$TWIN_DATA")"
  # One import of each side outside the timing: the statements, the reply, the server's peak.
  before=$(statements_so_far)
  echo 5 >"/proc/$SERVER_PID/clear_refs"
  RSS_BEFORE=$(rss)
  bash "$WORK/server_$kind.sh" || { echo "the server's import failed" >&2; exit 1; }
  HWM=$(hwm)
  SERVER_STATEMENTS=$(($(statements_so_far) - before))
  before=$(statements_so_far)
  bash "$WORK/sql_$kind.sh"
  SQL_STATEMENTS=$(($(statements_so_far) - before))
  REPLY=$(stat -c %s "$WORK/report_$kind.json")
  echo "the reply: $REPLY bytes; its start: $(head -c 200 "$WORK/report_$kind.json" | tr '\n' ' ')"
  echo "written rows: server $(sql "SELECT count(*) FROM public.\"$DATA\" WHERE c7 >= 1000"), sql" \
    "$(sql "SELECT count(*) FROM public.\"$TWIN_DATA\" WHERE c7 >= 1000") (rows whose c7 is the changed file's)"
  awk -v hwm="$HWM" -v rss="$RSS_BEFORE" -v reply="$REPLY" 'BEGIN {
    above = (hwm - rss) * 1024
    printf "server peak resident memory (VmHWM) %d kB, %d kB above the %d kB before the import; ", hwm, hwm - rss, rss
    if (reply > 4096) printf "%.2f times the reply (goal: 2 or less)\n", above / reply
    else printf "the reply is %d bytes: no ratio\n", reply }'
  echo "statements per import: server $SERVER_STATEMENTS, sql $SQL_STATEMENTS"
  PREPARE=(--prepare true --prepare true)
  [[ $kind == changed ]] && PREPARE=(--prepare "$(reset "$DATA")" --prepare "$(reset "$TWIN_DATA")")
  interleaved "$kind" "$RUNS" "${PREPARE[@]}" -n server "bash $WORK/server_$kind.sh" -n sql "bash $WORK/sql_$kind.sh"
  means "$kind"
done
