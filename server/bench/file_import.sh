#!/usr/bin/env bash
# The file import route of the REST server on the real engine against psql's \copy of the
# same file, then the memory of a large upload.
#
# Import: a borehole table with 1,000 boreholes (by SQL) and two sample tables (kind 22)
# under it, the receiving one and its twin (the engine gives both the same identity, key,
# pid index and foreign key), both with seven double components, all made through the
# routes. The file (written here, always the same): 100 samples under each borehole,
# 13 columns (pid, borehole_name, sample_number, col_from, col_before, col_length, c1..c7),
# ";", UTF-8, a header. It is uploaded once; hyperfine then runs, the sides alternating round
# by round after a warm-up run and each run's table emptied first (--prepare, outside the
# timed run),
#   server  curl POST "/file/import" of that upload, the 13 columns linked, "onerror" 1;
#   sql     psql \copy <twin>(<13 columns>) FROM '<file>' WITH (FORMAT csv, HEADER, DELIMITER ';');
#   psql    psql -c 'SELECT 1', the start of psql that the sql side pays.
# After the timed runs both tables must hold the same rows (count and checksum). Prints the
# means, the ratio server/sql (goal: 2 or less) and the statements each side sends per
# import (pg_stat_statements), the server's CPU per import, its peak resident memory (VmHWM)
# during the timed imports against its resident memory before them (an import stages its file
# on disk, so the growth stays about the same for 300,000 rows as for 1,000,000), and its
# resident memory (VmRSS) before the first import, before the timed ones, after them and once
# it has idled IDLE_SECONDS (60 by default):
# memory the imports freed goes back to the system; with LODE_BENCH_PROFILE=1 also
# perf's samples of the server during one more import, by shared object and function.
#
# Upload: a file of random bytes in CSV lines (1 GiB by default) uploaded with curl
# ("client_max_upload_size" "2G") against cp of the file into the upload folder followed by
# md5sum of the copy (what the server does with it); prints both times and the server's
# peak resident memory (VmHWM) before the first upload and after the last (goal: growth
# under 64 MiB). Every process started here is stopped by its PID.
#
# usage: [IDLE_SECONDS=n] file_import.sh [build-dir] [rows] [runs] [upload MiB]
#   (rows a multiple of 100, 100000 by default; upload 1024 MiB by default, 0 skips it)
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)
BUILD=$(cd "${1:-$REPO/build}" && pwd)
ROWS=${2:-100000}
RUNS=${3:-5}
UPLOAD_MIB=${4:-1024}
THREADS=1
BENCH_APP_CONFIG='"client_max_upload_size": "2G"'
source "$HERE/engine_server.sh"
bench_require_tools hyperfine psql curl python3 md5sum
source "$REPO/server/framework/bench/bench_functions.sh"
bench_start file_import
# round_times <name> <command>...: per command its mean, standard deviation and median in ms over
# the rounds, one line each ("<command> <mean> <sd> <median>").
round_times() {
  python3 - "$WORK" "$@" <<'PY'
import glob, json, statistics, sys
work, name, commands = sys.argv[1], sys.argv[2], sys.argv[3:]
t = {c: [] for c in commands}
for f in glob.glob(f"{work}/{name}.*.json"):
    for x in json.load(open(f))["results"]:
        t.setdefault(x["command"], []).extend(x["times"])
for c in commands:
    v = [s * 1000 for s in t[c]]
    print(c, f"{statistics.mean(v):.1f}", f"{statistics.stdev(v) if len(v) > 1 else 0:.1f}",
          f"{statistics.median(v):.1f}")
PY
}
# summary <name> <label> <command> <label> <command> <goal text>: the two sides and their
# ratio.
summary() {
  round_times "$1" "$3" "$5" | awk -v a="$2" -v b="$4" -v goal="$6" '
    {label = NR == 1 ? a : b; mean[NR] = $2
     printf "%-10s %s ms (sd %s, median %s)\n", label, $2, $3, $4}
    END {printf "ratio %s/%s (means) %.2f (%s)\n", a, b, mean[1] / mean[2], goal}'
}

HOLES=$((ROWS / 100))
echo "seeding: $HOLES boreholes; a file of $ROWS samples (13 columns)"
bench_seed_samples "Import bench" "$HOLES"
sql "ANALYZE public.\"$HOLE_DATA\""

# The engine's import benchmark's file, with the same fixed values.
FILE=$WORK/samples.csv
python3 - "$FILE" "$ROWS" <<'PY'
import sys
rows = int(sys.argv[2])
with open(sys.argv[1], "w", encoding="utf-8", newline="\n") as f:
    f.write("pid;borehole_name;sample_number;col_from;col_before;col_length;c1;c2;c3;c4;c5;c6;c7\n")
    for r in range(rows):
        h, k = r // 100 + 1, r % 100
        f.write(f"{h};С-{h};N{k};{k * 2};{k * 2 + 2};2;{r % 10}.5;{r % 7}.25;1.125;2;3;4;{r % 100}\n")
PY
COLUMNS=(pid borehole_name sample_number col_from col_before col_length c1 c2 c3 c4 c5 c6 c7)
LIST=$(IFS=,; echo "${COLUMNS[*]}")

FID=$(curl -sf -H "Authorization: ${SESSIONS[0]}" -F "file=@$FILE" "$URL/uploads/newfile" | member fid) ||
  { echo "the upload of $FILE failed" >&2; exit 1; }
LINKS=$(printf '{"receiver": "%s", "source": "%s"}, ' $(for c in "${COLUMNS[@]}"; do echo "$c $c"; done))
BODY="{\"fid\": \"$FID\", \"tid\": \"$SAMPLES\", \"onerror\": 1, \"delimiter\": \";\", \"columns\": [${LINKS%, }]}"
cat >"$WORK/server.sh" <<SH
curl -sf -o "$WORK/report.json" -X POST -H "Authorization: ${SESSIONS[0]}" -H 'Content-Type: application/json' \
  -d '$BODY' "$URL/file/import"
SH
cat >"$WORK/sql.sh" <<SH
psql -qAt -c "\\\\copy public.\\"$TWIN_DATA\\" ($LIST) FROM '$FILE' WITH (FORMAT csv, HEADER, DELIMITER ';')"
SH
empty() { echo "psql -qAt -c 'DELETE FROM public.\"$1\"' -c 'VACUUM ANALYZE public.\"$1\"'"; }

# Statements per import: the server's from pg_stat_statements, and the SQL side's.
super_sql() {
  psql -qAt -h "$LODE_TEST_PGSOCKETDIR" -p "$LODE_TEST_PGPORT" -U "$LODE_TEST_PGSUPERUSER" -d postgres -c "$1"
}
super_sql "CREATE EXTENSION IF NOT EXISTS pg_stat_statements"
statements_so_far() {
  super_sql "SELECT coalesce(sum(calls), 0) FROM pg_stat_statements WHERE dbid = (SELECT oid FROM pg_database
    WHERE datname = '$DB') AND userid = (SELECT oid FROM pg_roles WHERE rolname = '$PGUSER')"
}
count_statements() {
  local before
  before=$(statements_so_far)
  # Called inside $(...): the failure goes to stderr, or set -e would end the script silently.
  bash "$1" || { echo "$1 failed:" >&2; cat "$WORK/report.json" >&2 2>/dev/null; exit 1; }
  echo $(($(statements_so_far) - before))
}
rss() { awk '/VmRSS/ {print $2}' "/proc/$SERVER_PID/status"; }
RSS_START=$(rss)
# A first import of each side outside the timing: the reply and the statements.
SERVER_STATEMENTS=$(count_statements "$WORK/server.sh")
echo "the route's reply: $(head -c 300 "$WORK/report.json")"
SQL_STATEMENTS=$(count_statements "$WORK/sql.sh")
eval "$(empty "$DATA")"
eval "$(empty "$TWIN_DATA")"

IDLE_SECONDS=${IDLE_SECONDS:-60}
hwm() { awk '/VmHWM/ {print $2}' "/proc/$SERVER_PID/status"; }
# VmHWM is the process's peak so far; writing 5 to clear_refs resets it to the current
# resident size, so the peak below is the timed imports' own.
echo 5 >"/proc/$SERVER_PID/clear_refs"
RSS_BEFORE=$(rss)
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
TICKS_BEFORE=$(cpu_ticks "$SERVER_PID")
interleaved import "$RUNS" --prepare "$(empty "$DATA")" --prepare "$(empty "$TWIN_DATA")" --prepare "true" \
  -n server "bash $WORK/server.sh" -n sql "bash $WORK/sql.sh" -n psql "psql -qAt -c 'SELECT 1'"
LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)
# The server's own CPU per import (the warm-up run included); the rest of an import's time
# is spent waiting, mostly on the database.
SERVER_CPU_MS=$(((($(cpu_ticks "$SERVER_PID") - TICKS_BEFORE) * 1000 / TICK) / (RUNS + 1)))
RSS_AFTER=$(rss)
HWM_IMPORTS=$(hwm)
sleep "$IDLE_SECONDS"
RSS_IDLE=$(rss)

# Both tables hold the same rows.
rows_of() {
  sql "SELECT count(*) || ' rows, md5 ' || md5(coalesce(string_agg(concat_ws(';', $LIST), E'\n'
         ORDER BY pid, col_from, sample_number), '')) FROM public.\"$1\""
}
IMPORTED=$(rows_of "$DATA")
COPIED=$(rows_of "$TWIN_DATA")
echo "imported: $IMPORTED"
echo "copied:   $COPIED"
[[ $IMPORTED == "$COPIED" && $IMPORTED == "$ROWS rows,"* ]] || { echo "the two tables differ"; exit 1; }

echo
echo "rows $ROWS, $RUNS rounds (hyperfine, sides alternating, warm-up 1); load before $LOAD_BEFORE, after $LOAD_AFTER"
summary import server server sql sql "goal: 2 or less"
round_times import psql | awk '{printf "psql start %s ms (sd %s, median %s), part of the sql side\n", $2, $3, $4}'
echo "statements per import $SERVER_STATEMENTS/$SQL_STATEMENTS"
echo "the server's CPU per import $SERVER_CPU_MS ms (the rest of the route's time is spent waiting)"
echo "server peak resident memory (VmHWM) during the timed imports: $HWM_IMPORTS kB, $((HWM_IMPORTS - RSS_BEFORE)) kB" \
  "above the $RSS_BEFORE kB before them"
echo "server resident memory (VmRSS): $RSS_START kB before the first import, $RSS_BEFORE kB before the first timed" \
  "one, $RSS_AFTER kB after the last, $RSS_IDLE kB after $IDLE_SECONDS s idle"

# Where the server's CPU goes in one more import (LODE_BENCH_PROFILE=1): perf samples with
# their call stacks; the shares of the engine's import steps with what they call (the staging
# of the file, TCSVImportCore::Load, and the reads, conversion and write of the staged rows,
# ImportStagedRows) and the busiest functions.
if [[ ${LODE_BENCH_PROFILE:-0} == 1 ]]; then
  eval "$(empty "$DATA")"
  perf record -q -F 499 --call-graph dwarf,16384 -o "$WORK/perf.data" -p "$SERVER_PID" -- bash "$WORK/server.sh" \
    2>/dev/null || echo "perf record failed (is perf installed and kernel.perf_event_paranoid at most 1?)"
  echo
  echo "the server's CPU samples during one import, with what they call:"
  perf report -q -i "$WORK/perf.data" --children --sort sym -g none --stdio 2>/dev/null |
    grep -E 'lode::engine::[A-Za-z:]*(Load|Import|Stag)[A-Za-z]*(\(|$)' | grep -v inlined |
    sed -n 1,12p | cut -c1-120 || true
  echo "by function, alone:"
  perf report -q -i "$WORK/perf.data" --no-children --sort dso,sym -g none --stdio 2>/dev/null |
    sed -n 1,15p | cut -c1-120 || true
fi

[[ $UPLOAD_MIB -gt 0 ]] || exit 0
echo
echo "upload: a file of $UPLOAD_MIB MiB"
BIG=$WORK/big.csv
# Random bytes as text lines of three ";"-separated cells.
python3 - "$BIG" "$((UPLOAD_MIB << 20))" <<'PY'
import base64, os, sys
left = int(sys.argv[2])
with open(sys.argv[1], "wb") as f:
    while left > 0:
        text = base64.b64encode(os.urandom(3 << 18))
        block = b"".join(text[i:i + 33] + b";" + text[i + 33:i + 66] + b";" + text[i + 66:i + 99] + b"\n"
                         for i in range(0, len(text), 99))[:left]
        f.write(block)
        left -= len(block)
PY
UPLOADS=$WORK/server/uploads
cat >"$WORK/upload.sh" <<SH
curl -sf -o /dev/null -H "Authorization: ${SESSIONS[0]}" -F "file=@$BIG" "$URL/uploads/newfile"
SH
cat >"$WORK/copy.sh" <<SH
cp "$BIG" "$UPLOADS/copy.csv" && md5sum "$UPLOADS/copy.csv" >/dev/null
SH
# VmHWM is the process's peak so far: the imports above raised it. Writing 5 to clear_refs
# resets it to the current resident size, so the growth below is the uploads' own.
echo 5 >"/proc/$SERVER_PID/clear_refs"
HWM_BEFORE=$(hwm)
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
interleaved upload 3 \
  --prepare "curl -sf -X DELETE -H 'Authorization: ${SESSIONS[0]}' -H 'Content-Type: application/json' $URL/uploads" \
  --prepare "rm -f $UPLOADS/copy.csv" -n upload "bash $WORK/upload.sh" -n copy "bash $WORK/copy.sh"
HWM_AFTER=$(hwm)
# The last upload is stored whole.
SENT=$(md5sum "$BIG" | cut -d' ' -f1)
STORED=$(request GET /uploads | python3 -c '
import json, sys; print(" ".join(f["md5"].lower() + "/" + str(f["size"]) for f in json.load(sys.stdin)["files"]))')
[[ $STORED == "$SENT/$((UPLOAD_MIB << 20))" ]] || { echo "stored $STORED, sent $SENT"; exit 1; }
echo "3 rounds (sides alternating, warm-up 1); load before $LOAD_BEFORE, after $(cut -d' ' -f1-3 /proc/loadavg)"
summary upload upload upload cp+md5sum copy "no goal"
echo "server peak resident memory (VmHWM): $HWM_BEFORE kB before the first upload (peak reset), $HWM_AFTER kB after the last" \
  "(growth $((HWM_AFTER - HWM_BEFORE)) kB; goal: under 65536 kB)"
