#!/usr/bin/env bash
# README's drill-hole walk-through, run as a user runs it. scripts/run sets up its cluster
# and starts the server in a scratch copy of the tree (the chosen LODE_PGPORT and
# LODE_HTTP_PORT) whose build/ is the tested build; only its package set-up and build
# steps are stand-ins. The README's blocks marked "<!-- walkthrough: NAME -->" then run in
# order in one shell from that folder, and after each the check of the same name looks at
# what it left: rows in the database, links to parents, computed values, check results,
# the exported file. Everything started here is stopped by its PID.
#
# usage: walkthrough_test.sh <source dir> <build dir>
set -euo pipefail
SRC=$(cd "$1" && pwd)
BUILD=$(cd "$2" && pwd)
[[ -x $BUILD/bin/Lodegate ]] || { echo "no Lodegate in $BUILD/bin" >&2; exit 1; }

WORK=$(mktemp -d /tmp/lode_walkthrough.XXXXXX)
ROOT=$WORK/root
RUN_PID=
RUNNING=
cleanup() {
  local status=$? server
  if [[ $status -ne 0 && -n $RUNNING ]]; then
    echo "FAIL: the walk-through block '$RUNNING' failed; its output:" >&2
    cat "$WORK/$RUNNING.out" >&2 || true
    tail -n 40 "$WORK/run.log" >&2 || true
  fi
  if [[ -n $RUN_PID ]]; then
    server=$(ps -o pid= --ppid "$RUN_PID" 2>/dev/null | tr -d ' ' || true)
    [[ -n $server ]] && kill -TERM $server 2>/dev/null
    wait "$RUN_PID" 2>/dev/null || true
  fi
  [[ -d $ROOT ]] && (cd "$ROOT" && bash scripts/run stop >/dev/null 2>&1) || true
  if declare -F remove_scratch_cluster >/dev/null; then remove_scratch_cluster; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  echo "--- scripts/run and server output:" >&2
  tail -n 40 "$WORK/run.log" >&2 || true
  exit 1
}
expect() {  # expect <what> <expected> <actual>
  [[ $2 == "$3" ]] || fail "$1: expected
$2
got
$3"
}

# ---- the tree scripts/run sees: its own scripts, the schema, the tested build ----
# shellcheck source=scratch_tree.sh
source "$SRC/scripts/tests/scratch_tree.sh"
ln -s "$BUILD" "$ROOT/build"

# A port that is not one is refused before anything is set up.
status=0
(cd "$ROOT" && LODE_PGPORT=70000 bash scripts/run) >"$WORK/bad.log" 2>&1 || status=$?
expect "scripts/run with LODE_PGPORT=70000" 2 "$status"
grep -q "LODE_PGPORT must be a port number" "$WORK/bad.log" || fail "no reason given for a bad LODE_PGPORT"
[[ ! -e $ROOT/var/pg ]] || fail "a bad LODE_PGPORT still made a cluster"

PGPORT_CHOSEN=$(pgc_free_port)
HTTP_PORT=$(pgc_free_port)
while [[ $HTTP_PORT == "$PGPORT_CHOSEN" ]]; do HTTP_PORT=$(pgc_free_port); done
(cd "$ROOT" && LODE_PGPORT=$PGPORT_CHOSEN LODE_HTTP_PORT=$HTTP_PORT exec bash scripts/run) >"$WORK/run.log" 2>&1 &
RUN_PID=$!
for _ in $(seq 600); do
  curl -s -o /dev/null "http://127.0.0.1:$HTTP_PORT/server_info" && break
  kill -0 "$RUN_PID" 2>/dev/null || fail "scripts/run ended before the server answered"
  sleep 0.5
done
curl -s -o /dev/null "http://127.0.0.1:$HTTP_PORT/server_info" || fail "the server never answered"

# The cluster listens on the chosen port, and login.env says so.
expect "LODE_PGPORT in var/login.env" "LODE_PGPORT=$PGPORT_CHOSEN" "$(grep '^LODE_PGPORT=' "$ROOT/var/login.env")"
# shellcheck source=/dev/null
source <(grep -E '^LODE_(LOGIN|PASSWORD)=' "$ROOT/var/login.env")
sql() {
  PGPASSWORD=$LODE_PASSWORD psql -X -qAt -F '|' -h 127.0.0.1 -p "$PGPORT_CHOSEN" -U "$LODE_LOGIN" -d lode \
    -v ON_ERROR_STOP=1 -c "$1"
}
expect "the database on the chosen port" 1 "$(sql 'SELECT 1')"

# ---- the walk-through's blocks, in README's order ----
# Each marked block is the indented code block that follows its mark.
mapfile -t NAMES < <(sed -n 's/^<!-- walkthrough: \([a-z]*\) -->$/\1/p' "$SRC/README.md")
[[ ${#NAMES[@]} -gt 0 ]] || fail "README has no walk-through blocks"
block() {
  awk -v name="$1" '
    $0 == "<!-- walkthrough: " name " -->" {mark = 1; next}
    mark && /^    / {inside = 1; print substr($0, 5); next}
    mark && inside && /^$/ {print ""; next}
    mark && inside {exit}
    mark && /^<!--/ {exit}' "$SRC/README.md"
}

data_table() { sql "SELECT lower(gt_table) FROM geotables WHERE gt_id = '$1'"; }
# The child rows (name|pid) whose pid is not the id of their borehole of the same name.
unlinked() {
  sql "SELECT c.borehole_name || '|' || coalesce(c.pid::text, 'NULL') FROM public.\"$(data_table "$1")\" c
       LEFT JOIN public.\"$(data_table "$COLLARS")\" b ON b.id = c.pid AND b.borehole_name = c.borehole_name
       WHERE b.id IS NULL ORDER BY c.id"
}

check_login() {
  [[ $SESSION =~ ^[0-9a-f-]{36}$ ]] || fail "no session id: '$SESSION'"
}
check_project() {
  for id in "$PROJECT" "$COLLARS" "$SURVEYS" "$SAMPLES"; do
    [[ $id =~ ^[0-9A-Fa-f-]{36}$ ]] || fail "not an identifier: '$id'"
  done
  expect "the samples' grade column" "au|double precision" \
    "$(sql "SELECT column_name || '|' || data_type FROM information_schema.columns
            WHERE table_name = '$(data_table "$SAMPLES")' AND column_name = 'au'")"
  expect "the grade column, a component of the samples" "t" \
    "$(sql "SELECT gc_iscomp FROM geocolumns WHERE gc_column = 'au' AND gc_tableid = '$SAMPLES'")"
}
check_files() {
  expect "lines of the three files" "4 5 5" "$(echo $(wc -l <collars.csv) $(wc -l <surveys.csv) $(wc -l <samples.csv))"
}
check_import() {
  expect "collars" "DH-1|1000|2000|300|60
DH-2|1050|2000|305|80
DH-3|1100|2000|310|50" "$(sql "SELECT borehole_name, x, y, z, col_length FROM public.\"$(data_table "$COLLARS")\" ORDER BY id")"
  expect "surveys" "DH-1|0|90|60
DH-1|60|92|58
DH-2|0|0|90
DH-2|90|0|90" "$(sql "SELECT borehole_name, depth, azimuth, corner FROM public.\"$(data_table "$SURVEYS")\" ORDER BY id")"
  expect "samples" "DH-1|S1|0|2|2|0.5
DH-1|S2|2|5|3|1.25
DH-2|S3|10|12|2|4
DH-2|S4|12|14|2|" "$(sql "SELECT borehole_name, sample_number, col_from, col_before, col_length, au
                           FROM public.\"$(data_table "$SAMPLES")\" ORDER BY id")"
  # The surveys' pid comes from their staged names; the samples, imported without a pid
  # link, wait for the foreign-key fix.
  expect "surveys without their borehole after the import" "" "$(unlinked "$SURVEYS")"
  expect "samples without their borehole after the import" "DH-1|NULL
DH-1|NULL
DH-2|NULL
DH-2|NULL" "$(unlinked "$SAMPLES")"
}
check_link() {
  expect "surveys without their borehole after the foreign-key fix" "" "$(unlinked "$SURVEYS")"
  expect "samples without their borehole after the foreign-key fix" "" "$(unlinked "$SAMPLES")"
}
check_compute() {
  expect "metres times grade" "S1|1
S2|3.75
S3|8
S4|" "$(sql "SELECT sample_number, metal FROM public.\"$(data_table "$SAMPLES")\" ORDER BY id")"
}
check_check() {
  expect "check 1: boreholes without samples" '["DH-3"]' "$(jq -c '[.[].Name]' check1.json)"
  expect "check 5's cid: the grade column" \
    "$(sql "SELECT upper(gc_id::text) FROM geocolumns WHERE gc_column = 'au' AND gc_tableid = '$SAMPLES'")" "$AU"
  local s4
  s4=$(sql "SELECT id FROM public.\"$(data_table "$SAMPLES")\" WHERE sample_number = 'S4'")
  expect "check 5: samples without a grade" "[{\"Name\":\"DH-2\",\"Samples\":[$s4]}]" \
    "$(jq -c '[.[] | {Name, Samples: [.Samples[].ID]}]' check5.json)"
  local deep
  deep=$(sql "SELECT id FROM public.\"$(data_table "$SURVEYS")\" WHERE borehole_name = 'DH-2' AND depth = 90")
  expect "check 7: surveys below the borehole's length" "[{\"Name\":\"DH-2\",\"Inclin\":[$deep],\"Samples\":[]}]" \
    "$(jq -c '[.[] | {Name, Inclin: [.Inclin[].ID], Samples: [.Samples[].ID]}]' check7.json)"
}
check_export() {
  expect "the exported collars" '"borehole_name";"x";"y";"z";"col_length"
"DH-1";1000;2000;300;60
"DH-2";1050;2000;305;80
"DH-3";1100;2000;310;50' "$(tr -d '\r' <collars-out.csv)"
  expect "the exported samples" '"borehole_name";"sample_number";"col_from";"col_before";"au";"metal"
"DH-1";"S1";0;2;0.5;1
"DH-1";"S2";2;5;1.25;3.75
"DH-2";"S3";10;12;4;8
"DH-2";"S4";12;14;;' "$(tr -d '\r' <samples-out.csv)"
  expect "samples read back" '4 [["DH-1","S1",1],["DH-1","S2",3.75],["DH-2","S3",8],["DH-2","S4",-9999999.9]]' \
    "$(jq -c '"\(.RowCount) \([.Data[] | [.borehole_name, .sample_number, .metal]])"' -r samples.json)"
  expect "surveys read back" 4 "$(jq .RowCount surveys.json)"
}

cd "$ROOT"
export LODE_HTTP_PORT=$HTTP_PORT
for name in "${NAMES[@]}"; do
  text=$(block "$name")
  [[ -n $text ]] || fail "the walk-through block '$name' is empty"
  echo "--- $name"
  printf '%s\n' "$text" >"$WORK/$name.sh"
  # Run as pasted, under this script's set -e: a failing command ends the test here, and
  # the exit trap shows the block's output.
  RUNNING=$name
  # shellcheck source=/dev/null
  source "$WORK/$name.sh" >"$WORK/$name.out" 2>&1
  RUNNING=
  cat "$WORK/$name.out"
  echo
  if declare -F "check_$name" >/dev/null; then "check_$name"; else fail "no check for the block '$name'"; fi
done
echo "walk-through: ${#NAMES[@]} blocks ran and left what README says"
