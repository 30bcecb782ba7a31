#!/usr/bin/env bash
# Reads of the REST server on the real engine against one SQL statement each that returns
# the catalogue rows the reply is made of: GET "/projects" (200 projects), GET
# "/project/{PID}" (50 top-level tables) and recursively, GET "/table/{TID}?recursion=true"
# and GET "/table/{TID}" (60 user columns; "plain", the same floor), and of a project with 40 project columns copied into one table: GET
# "/project/{PID}" (its components), GET "/table/{TID}/column/{CID}" (a copy) and GET
# "/project/{PID}/column/{CID}"; GET "/server_info" as the floor of HTTP itself. For each:
# the statements one request sends (pg_stat_statements of the cluster), then wrk drives the
# server, pgbench the statement, with the same clients, threads and duration, in
# interleaved rounds; medians are printed (req/s, p50, p99, server CPU per request) with
# the ratio floor/HTTP, at as many connections as threads and at one. Loopback only;
# every run is bounded; every process started here is stopped by its PID.
#
# "replay": the statements the server sent for one request, taken from the cluster's
# statement log with their parameter values, run by pgbench (libpq, each statement
# prepared) in the same rounds; replay/HTTP is how many replays fit in the time of one
# request, and cpu/replay the server's CPU per request over one replay's latency (the
# server's own work around its statements).
#
# Then the refresh of a formula column on a table of 200,000 rows: PUT ".../refresh"
# through curl against the same UPDATE through psql, both under hyperfine with warm-up
# runs (each run after a VACUUM of the table) in interleaved rounds, and the UPDATE once
# more on one open connection (pgbench); the ratios show what the route, the engine's
# loading of the table and its formula check add to the SQL that does the work.
#
# The database lives in a private cluster of its own (scripts/pgtest in a temporary
# folder), seeded through the routes. One login per wrk thread: a login's requests are
# serialised by its request gate, so each thread keeps one connection with its own login.
#
# usage: api_reads.sh [build-dir] [threads] [seconds] [rounds] [refresh runs]
# (refresh runs 0: the reads only)
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)
BUILD=$(cd "${1:-$REPO/build}" && pwd)
THREADS=${2:-4}
SECONDS_PER_RUN=${3:-5}
ROUNDS=${4:-3}
REFRESH_RUNS=${5:-10}
source "$REPO/server/framework/bench/bench_functions.sh"

source "$HERE/engine_server.sh"
bench_require_tools wrk pgbench psql curl hyperfine
bench_start api_reads
id_of() { python3 -c 'import json, sys; print(json.load(sys.stdin)["ID"])'; }

# ---- seeding through the routes ----
echo "seeding: 200 projects, 50 tables in one, 60 columns in one table"
PID=$(request POST /projects/newproject '{"newname": "Bench project 000"}' | id_of)
for i in $(seq -w 1 199); do request POST /projects/newproject "{\"newname\": \"Bench project $i\"}" >/dev/null; done
TID=$(request POST "/project/$PID/newtable" '{"grouptable": 11, "nametable": "Table 00"}' | id_of)
for i in $(seq -w 1 49); do
  request POST "/project/$PID/newtable" "{\"grouptable\": 11, \"nametable\": \"Table $i\"}" >/dev/null
done
for i in $(seq -w 1 60); do
  request POST "/table/$TID/newcolumn" \
    "{\"newname\": \"Column $i\", \"colname\": \"c$i\", \"typedata\": 1, \"typecolumn\": 101}" >/dev/null
done

echo "seeding: 40 project columns copied into one table"
CPID=$(request POST /projects/newproject '{"newname": "Bench components"}' | id_of)
CTID=$(request POST "/project/$CPID/newtable" '{"grouptable": 11, "nametable": "Copies"}' | id_of)
for i in $(seq -w 1 40); do
  request POST "/project/$CPID/newcolumn" "{\"newname\": \"Component $i\", \"colname\": \"pc$i\", \"typedata\": 1,
    \"typecolumn\": 101, \"autoadd\": false, \"tables\": [\"$CTID\"]}" >/dev/null
done
PCID=$(sql "SELECT upper(gc_id::text) FROM geocolumns WHERE gc_projectid = '$CPID' AND gc_tableid IS NULL AND gc_column = 'pc20'")
COPY=$(sql "SELECT upper(gc_id::text) FROM geocolumns WHERE gc_pid = '$PCID'")
[[ $(sql "SELECT count(*) FROM geocolumns WHERE gc_tableid = '$CTID' AND gc_pid IS NOT NULL") == 40 ]] ||
  { echo "the project columns were not copied"; exit 1; }

# ---- the reads, their floors and their statements ----
# The floor of a read: one statement returning the catalogue rows its reply is made of
# (projects, tables, columns, parameters, the binding), without building JSON in the
# server, which PostgreSQL does slowly. "/server_info" is the HTTP floor: no statement.
NAMES=(projects project recursive table plain components tcolumn pcolumn info)
PATHS=("/projects" "/project/$PID" "/project/$PID?recursion=true" "/table/$TID?recursion=true" "/table/$TID" "/project/$CPID"
  "/table/$CTID/column/$COPY" "/project/$CPID/column/$PCID" "/server_info")
STATEMENTS=(
  "SELECT p.*, b.* FROM geoprojects p LEFT JOIN bind_geo_to_techno b ON b.guidgeo = p.gp_id ORDER BY p.gp_name;"
  "SELECT p.*, g.gpr_json, b.*, t.* FROM geoprojects p LEFT JOIN geoparams g ON g.gpr_id = p.gp_id
     LEFT JOIN bind_geo_to_techno b ON b.guidgeo = p.gp_id
     LEFT JOIN geotables t ON t.gt_projectid = p.gp_id AND t.gt_pid IS NULL
     WHERE p.gp_id = '$PID' ORDER BY t.gt_position, t.gt_name;"
  "SELECT p.*, g.gpr_json, b.*, t.*, tg.gpr_json, c.* FROM geoprojects p LEFT JOIN geoparams g ON g.gpr_id = p.gp_id
     LEFT JOIN bind_geo_to_techno b ON b.guidgeo = p.gp_id
     LEFT JOIN geotables t ON t.gt_projectid = p.gp_id LEFT JOIN geoparams tg ON tg.gpr_id = t.gt_id
     LEFT JOIN geocolumns c ON c.gc_tableid = t.gt_id
     WHERE p.gp_id = '$PID' ORDER BY t.gt_pid NULLS FIRST, t.gt_position, c.gc_position;"
  "SELECT t.*, g.gpr_json, c.*, cg.gpr_json FROM geotables t LEFT JOIN geoparams g ON g.gpr_id = t.gt_id
     LEFT JOIN geocolumns c ON c.gc_tableid = t.gt_id LEFT JOIN geoparams cg ON cg.gpr_id = c.gc_id
     WHERE t.gt_id = '$TID' OR t.gt_pid = '$TID' ORDER BY t.gt_pid NULLS FIRST, t.gt_position, c.gc_position;"
  "SELECT t.*, g.gpr_json, c.*, cg.gpr_json FROM geotables t LEFT JOIN geoparams g ON g.gpr_id = t.gt_id
     LEFT JOIN geocolumns c ON c.gc_tableid = t.gt_id LEFT JOIN geoparams cg ON cg.gpr_id = c.gc_id
     WHERE t.gt_id = '$TID' OR t.gt_pid = '$TID' ORDER BY t.gt_pid NULLS FIRST, t.gt_position, c.gc_position;"
  "SELECT p.*, g.gpr_json, b.*, t.*, c.* FROM geoprojects p LEFT JOIN geoparams g ON g.gpr_id = p.gp_id
     LEFT JOIN bind_geo_to_techno b ON b.guidgeo = p.gp_id
     LEFT JOIN geotables t ON t.gt_projectid = p.gp_id AND t.gt_pid IS NULL
     LEFT JOIN geocolumns c ON c.gc_projectid = p.gp_id AND c.gc_tableid IS NULL
     WHERE p.gp_id = '$CPID' ORDER BY t.gt_position, c.gc_position;"
  "SELECT c.*, g.gpr_json, t.*, p.* FROM geocolumns c LEFT JOIN geoparams g ON g.gpr_id = c.gc_id
     JOIN geotables t ON t.gt_id = c.gc_tableid JOIN geoprojects p ON p.gp_id = t.gt_projectid
     WHERE c.gc_id = '$COPY';"
  "SELECT c.*, g.gpr_json, p.* FROM geocolumns c LEFT JOIN geoparams g ON g.gpr_id = c.gc_id
     JOIN geoprojects p ON p.gp_id = c.gc_projectid WHERE c.gc_id = '$PCID';"
  ""
)
# Statements of the bench login in the bench database, from pg_stat_statements (the test
# cluster preloads it).
super_sql() {
  psql -qAt -h "$LODE_TEST_PGSOCKETDIR" -p "$LODE_TEST_PGPORT" -U "$LODE_TEST_PGSUPERUSER" -d postgres -c "$1"
}
super_sql "CREATE EXTENSION IF NOT EXISTS pg_stat_statements"
statements_so_far() {
  super_sql "SELECT coalesce(sum(calls), 0) FROM pg_stat_statements WHERE dbid = (SELECT oid FROM pg_database
    WHERE datname = '$DB') AND userid = (SELECT oid FROM pg_roles WHERE rolname = '$PGUSER')"
}
declare -A PER_REQUEST
for i in "${!NAMES[@]}"; do
  request GET "${PATHS[$i]}" >/dev/null || { echo "GET ${PATHS[$i]} failed"; exit 1; }
  before=$(statements_so_far)
  request GET "${PATHS[$i]}" >/dev/null
  PER_REQUEST[${NAMES[$i]}]=$(($(statements_so_far) - before))
  echo "${STATEMENTS[$i]}" >"$WORK/${NAMES[$i]}.sql"
done

# The statements of one request as the server sends them: the cluster logs every
# statement of the server's backends for a moment, and each one, with its parameter
# values put in, becomes a line of a pgbench script.
LOG_FILE=$(readlink -f "$WORK/pgtest/cluster")/postgres.log
super_sql "ALTER SYSTEM SET log_statement = 'all'" >/dev/null
super_sql "SELECT pg_reload_conf()" >/dev/null
sleep 0.5
SERVER_BACKENDS=$(super_sql "SELECT string_agg(pid::text, ' ') FROM pg_stat_activity WHERE datname = '$DB'
  AND application_name = 'lodebase'")
cat >"$WORK/replay.py" <<'EOF'
import re, sys
pids = set(sys.argv[1].split())
head = re.compile(r"^\S+ \S+ \S+ \[(\d+)\] (LOG|DETAIL):  (.*)$")
statements, current = [], None
for line in sys.stdin:
    line = line.rstrip("\n")
    m = head.match(line)
    if not m:
        if current is not None and not re.match(r"^\S+ \S+ \S+ \[", line):
            current[0] += "\n" + line
        continue
    pid, kind, text = m.groups()
    if pid not in pids:
        current = None
    elif kind == "LOG":
        s = re.match(r"^(?:statement|execute [^:]+): (.*)$", text)
        current = [s.group(1), {}] if s else None
        if current:
            statements.append(current)
    elif current and text.startswith("parameters: "):
        for n, v in re.findall(r"\$(\d+) = (NULL|'(?:[^']|'')*')", text[len("parameters: "):]):
            current[1][n] = v
for text, values in statements:
    text = re.sub(r"\$(\d+)", lambda m: values.get(m.group(1), m.group(0)), text)
    print(" ".join(text.split()) + ";")
EOF
for i in "${!NAMES[@]}"; do
  offset=$(stat -c %s "$LOG_FILE")
  request GET "${PATHS[$i]}" >/dev/null
  sleep 0.2
  tail -c +"$((offset + 1))" "$LOG_FILE" | python3 "$WORK/replay.py" "$SERVER_BACKENDS" >"$WORK/${NAMES[$i]}.replay.sql"
  echo "${NAMES[$i]}: $(wc -l <"$WORK/${NAMES[$i]}.replay.sql") statements replayed"
done
super_sql "ALTER SYSTEM RESET log_statement" >/dev/null
super_sql "SELECT pg_reload_conf()" >/dev/null

# The wrk script hands each thread one login.
{
  printf 'local sessions = {'
  printf '"%s", ' "${SESSIONS[@]}"
  printf '}\nlocal n = 0\n'
  cat <<'EOF'
function setup(thread)
  n = n + 1
  thread:set("session", sessions[n])
end
function init(args)
  wrk.headers["Authorization"] = session
  wrk.headers["Content-Type"] = "application/json"
end
EOF
} >"$WORK/logins.lua"

# http <threads> <path>: "<requests/s> <p99 us> <cpu us/req> <mean us> <non-2xx> <p50 us>"
http() {
  wrk_summary "$SERVER_PID" -t"$1" -c"$1" -d"${SECONDS_PER_RUN}s" -s "$WORK/logins.lua" "$URL$2"
}
# pgsql <clients> <file>: "<transactions/s> <mean latency us>"; "0 0" for a read without
# statements.
pgsql() {
  [[ -s $WORK/$2 && $(tr -d '[:space:]' <"$WORK/$2") != "" ]] || { echo "0 0"; return; }
  pgbench -n -M prepared -c"$1" -j"$1" -T"$SECONDS_PER_RUN" -f "$WORK/$2" 2>/dev/null |
    awk '/latency average/ {lat=$4 * 1000} /^tps/ {tps=$3} END {printf "%.0f %.0f\n", tps, lat}'
}

declare -A RPS P50 P99 CPU TPS LAT RTPS RLAT
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
for clients in "$THREADS" 1; do
  http "$clients" "${PATHS[0]}" >/dev/null   # warm-up
  pgsql "$clients" "${NAMES[0]}.sql" >/dev/null
  for round in $(seq "$ROUNDS"); do
    for i in "${!NAMES[@]}"; do
      key="$clients ${NAMES[$i]}"
      read -r rps p99 cpu _ bad p50 < <(http "$clients" "${PATHS[$i]}")
      [[ $bad == 0 ]] || echo "warning: $bad replies other than 2xx on ${PATHS[$i]}"
      read -r tps lat < <(pgsql "$clients" "${NAMES[$i]}.sql")
      read -r rtps rlat < <(pgsql "$clients" "${NAMES[$i]}.replay.sql")
      RPS[$key]+="$rps "; P50[$key]+="$p50 "; P99[$key]+="$p99 "; CPU[$key]+="$cpu "; TPS[$key]+="$tps "
      LAT[$key]+="$lat "; RTPS[$key]+="$rtps "; RLAT[$key]+="$rlat "
      echo "round $round, $clients connection(s), ${NAMES[$i]}: HTTP $rps req/s p50 $p50 us p99 $p99 us | floor $tps tps" \
        "| replay $rtps tps $rlat us"
    done
  done
done

echo
echo "threads $THREADS, ${SECONDS_PER_RUN}s x $ROUNDS rounds (medians); load before $LOAD_BEFORE, after" \
  "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-10s %10s %5s %10s %8s %8s %10s %10s %10s %10s %11s %10s\n' read statements conns "HTTP req/s" "p50 us" \
  "p99 us" "cpu us/req" "floor tps" "floor/HTTP" "replay tps" "replay/HTTP" "cpu/replay"
for clients in "$THREADS" 1; do
  for name in "${NAMES[@]}"; do
    key="$clients $name"
    # shellcheck disable=SC2086
    rps=$(m ${RPS[$key]}); p50=$(m ${P50[$key]}); p99=$(m ${P99[$key]}); cpu=$(m ${CPU[$key]}); tps=$(m ${TPS[$key]})
    # shellcheck disable=SC2086
    rtps=$(m ${RTPS[$key]}); rlat=$(m ${RLAT[$key]})
    awk -v n="$name" -v s="${PER_REQUEST[$name]}" -v c="$clients" -v r="$rps" -v p5="$p50" -v p9="$p99" -v u="$cpu" \
      -v t="$tps" -v rt="$rtps" -v rl="$rlat" 'BEGIN {
      printf "%-10s %10d %5d %10.0f %8.0f %8.0f %10.0f %10.0f %10s %10.0f %11s %10s\n", n, s, c, r, p5, p9, u, t,
             (t > 0 && r > 0 ? sprintf("%.2f", t / r) : "-"), rt, (rt > 0 && r > 0 ? sprintf("%.2f", rt / r) : "-"),
             (rl > 0 ? sprintf("%.2f", u / rl) : "-")}'
  done
done
echo "statements: sent to PostgreSQL per request; floor: one statement returning the rows the reply is made of"
echo "(pgbench, same clients); floor/HTTP: floor statements per HTTP request in the same time (goal: 3 or less)."
echo "replay: the server's own statements of one request by pgbench; cpu/replay: server CPU per request over the"
echo "replay's latency (goal: 1.5 or less)."

((REFRESH_RUNS > 0)) || exit 0

# ---- the refresh of a formula column on 200,000 rows ----
echo
echo "seeding: 200,000 rows for a formula column"
RTID=$(request POST "/project/$CPID/newtable" '{"grouptable": 11, "nametable": "Refreshed"}' | id_of)
for c in au cu; do
  request POST "/table/$RTID/newcolumn" "{\"newname\": \"$c\", \"colname\": \"$c\", \"typedata\": 1, \"typecolumn\": 101}" \
    >/dev/null
done
FORMULA="au * cu + 1"
RCID=$(request POST "/table/$RTID/newcolumn" \
  "{\"newname\": \"Grade\", \"colname\": \"grade\", \"typedata\": 1, \"typecolumn\": 111, \"formula\": \"$FORMULA\"}" | id_of)
DATA=$(sql "SELECT lower(gt_table) FROM geotables WHERE gt_id = '$RTID'")
sql "INSERT INTO \"$DATA\" (au, cu) SELECT random() * 10, random() * 5 FROM generate_series(1, 200000)"
sql "VACUUM ANALYZE \"$DATA\""
REFRESH="curl -sf --max-time 120 -X PUT -H 'Authorization: ${SESSIONS[0]}' '$URL/table/$RTID/column/$RCID/refresh'"
UPDATE="psql -qAt -c 'UPDATE \"$DATA\" SET grade = $FORMULA'"
eval "$REFRESH" || { echo "the refresh failed"; tail -20 "$WORK/server.log"; exit 1; }
[[ $(sql "SELECT count(*) FROM \"$DATA\" WHERE grade IS DISTINCT FROM $FORMULA") == 0 ]] ||
  { echo "the refresh did not write the formula's values"; exit 1; }

# psql pays for a new backend on every run (process, login, first touch of the shared
# buffers), the server for none: the same UPDATE on one open connection (pgbench, the
# statement's own latency after a VACUUM each time) shows the share of that.
printf 'VACUUM "%s";\nUPDATE "%s" SET grade = %s;\n' "$DATA" "$DATA" "$FORMULA" >"$WORK/refresh_update.sql"
# Interleaved rounds, the order swapped each round; medians of the rounds' means.
HTTP_MS=() SQL_MS=() WARM_MS=()
for round in $(seq "$ROUNDS"); do
  order=(-n http "$REFRESH" -n sql "$UPDATE")
  ((round % 2)) || order=(-n sql "$UPDATE" -n http "$REFRESH")
  hyperfine --style none --warmup 2 --runs "$REFRESH_RUNS" --prepare "psql -qAt -c 'VACUUM \"$DATA\"'" \
    --export-json "$WORK/refresh.json" "${order[@]}" 2>/dev/null
  read -r http_ms sql_ms < <(python3 -c '
import json, sys
r = {x["command"]: x["mean"] * 1000 for x in json.load(open(sys.argv[1]))["results"]}
print("%.0f %.0f" % (r["http"], r["sql"]))' "$WORK/refresh.json")
  warm_ms=$(pgbench -n -r -c1 -t "$REFRESH_RUNS" -f "$WORK/refresh_update.sql" 2>/dev/null |
    awk '/^ *[0-9.]+ +[0-9]+ +UPDATE/ {printf "%.0f", $1}')
  HTTP_MS+=("$http_ms") SQL_MS+=("$sql_ms") WARM_MS+=("${warm_ms:-0}")
  echo "round $round, refresh of 200000 rows (means of $REFRESH_RUNS runs): PUT refresh (curl) $http_ms ms |" \
    "UPDATE (psql) $sql_ms ms | UPDATE (open connection) ${warm_ms:-?} ms"
done
http_ms=$(m "${HTTP_MS[@]}") sql_ms=$(m "${SQL_MS[@]}") warm_ms=$(m "${WARM_MS[@]}")
awk -v h="$http_ms" -v s="$sql_ms" -v w="$warm_ms" -v r="$ROUNDS" -v l="$(cut -d' ' -f1-3 /proc/loadavg)" 'BEGIN {
  printf "refresh of 200000 rows (medians of %d rounds; load %s): PUT refresh %.0f ms, UPDATE by psql %.0f ms, " \
         "UPDATE on an open connection %.0f ms\n", r, l, h, s, w
  printf "HTTP/SQL %.2f (psql), %.2f (open connection)\n", (s > 0 ? h / s : 0), (w > 0 ? h / w : 0)}'
