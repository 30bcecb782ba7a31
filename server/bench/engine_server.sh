# The set-up shared by the benchmarks that run the REST server on the real engine, sourced
# once REPO, BUILD and THREADS are set. bench_start <name> finds the built server and
# engine, starts a private cluster in a temporary folder with the database lode_bench (PG*
# exported; sql() runs one statement), starts Lodegate on a free loopback port (URL, WORK,
# SERVER_PID) and logs in once per thread (SESSIONS; request() goes as the first).
# BENCH_APP_CONFIG, when set, holds further members of the "app" section (JSON text).
# Everything started here is stopped on exit.

bench_start() {
  local name=$1
  SERVER_BIN=$(find "$BUILD" -name Lodegate -type f -perm -u+x | head -1)
  ENGINE_LIB=$(find "$BUILD" -name lodebase_x86_64.so -type f -not -path '*fake_engine*' | head -1)
  [[ -n $SERVER_BIN && -n $ENGINE_LIB ]] || { echo "build Lodegate and lodebase in $BUILD first"; exit 1; }

  WORK=$(mktemp -d "/tmp/lode_$name.XXXXXX")
  SERVER_PID=
  trap bench_cleanup EXIT

  # ---- the cluster and the database ----
  local env_file
  env_file=$("$REPO/scripts/pgtest" start "$WORK" | tail -1)
  # shellcheck source=/dev/null
  source "$env_file"
  DB=lode_bench
  psql -q -h "$LODE_TEST_PGSOCKETDIR" -p "$LODE_TEST_PGPORT" -U "$LODE_TEST_PGSUPERUSER" -d postgres \
    -c "CREATE DATABASE $DB TEMPLATE $LODE_TEST_PGTEMPLATE"
  export PGHOST=$LODE_TEST_PGHOST PGPORT=$LODE_TEST_PGPORT PGUSER=$LODE_TEST_PGUSER PGPASSWORD=$LODE_TEST_PGPASSWORD
  export PGDATABASE=$DB

  # ---- the server on the real engine ----
  local port
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  mkdir -p "$WORK/server/sessions" "$WORK/server/filters"
  cp "$SERVER_BIN" "$WORK/server/Lodegate"
  cp "$ENGINE_LIB" "$WORK/server/lodebase_x86_64.so"
  cat >"$WORK/server/config.json" <<JSON
{"listeners": [{"address": "127.0.0.1", "port": $port}],
 "app": {"number_of_threads": $THREADS, "max_connections": 1000, "document_root": "$WORK/server",
         "log": {"log_level": "WARN"}${BENCH_APP_CONFIG:+, $BENCH_APP_CONFIG}},
 "custom_config": {"session_dir_path": "$WORK/server/sessions/", "filter_dir_path": "$WORK/server/filters/"}}
JSON
  (cd "$WORK/server" && exec ./Lodegate >"$WORK/server.log" 2>&1) &
  SERVER_PID=$!
  URL=http://127.0.0.1:$port
  for _ in $(seq 100); do curl -s -o /dev/null "$URL/server_info" && break; sleep 0.1; done

  # One login per wrk thread (a login's requests take turns at its request gate); the
  # session id is the client's own UUID.
  SESSIONS=()
  local id status
  for _ in $(seq "$THREADS"); do
    id=$(cat /proc/sys/kernel/random/uuid)
    status=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: $id" -H 'Content-Type: application/json' \
      -d "{\"user\": \"$PGUSER\", \"passwd\": \"$PGPASSWORD\", \"server\": \"$PGHOST:$PGPORT\", \"database\": \"$DB\"}" \
      "$URL/auth")
    [[ $status == 200 ]] || { echo "login refused ($status)"; tail -20 "$WORK/server.log"; exit 1; }
    SESSIONS+=("$id")
  done
}

bench_cleanup() {
  [[ -n $SERVER_PID ]] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null
  "$REPO/scripts/pgtest" stop "$WORK" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}

sql() { psql -qAt -c "$1"; }

# request <method> <path> [body]: the reply body; fails on a status other than 2xx.
request() {
  curl -sf -X "$1" -H "Authorization: ${SESSIONS[0]}" -H 'Content-Type: application/json' ${3:+-d "$3"} "$URL$2"
}

# bench_require_tools <tool>...: ends the script unless every tool is installed.
bench_require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed"; exit 1; }
  done
}

# id_of: the "ID" member of the JSON object on stdin (what the routes that make things reply).
id_of() { python3 -c 'import json, sys; print(json.load(sys.stdin)["ID"])'; }
# member <name>: the named member of the JSON object on stdin.
member() { python3 -c 'import json, sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }
# data_of <table id>: the name of the table's data table.
data_of() { sql "SELECT lower(gt_table) FROM geotables WHERE gt_id = '$1'"; }

# bench_seed_samples <project name> <boreholes>: through the routes, a project with a borehole
# table (TID) and two sample tables under it, the one made with it (SAMPLES) and a twin
# (TWIN), each with seven double components c1..c7; then the boreholes by SQL (ids 1..n,
# named С-<id>). Sets PID, TID, SAMPLES, TWIN and the data tables HOLE_DATA, DATA, TWIN_DATA.
bench_seed_samples() {
  local table c
  PID=$(request POST /projects/newproject "{\"newname\": \"$1\"}" | id_of)
  TID=$(request POST "/project/$PID/newtable" '{"grouptable": 20, "nametable": "Boreholes"}' | id_of)
  SAMPLES=$(sql "SELECT gt_id FROM geotables WHERE gt_pid = '$TID' AND gt_type = 22")
  TWIN=$(request POST "/table/$TID/newtable" '{"grouptable": 22, "nametable": "Twin"}' | id_of)
  for table in "$SAMPLES" "$TWIN"; do
    for c in c1 c2 c3 c4 c5 c6 c7; do
      request POST "/table/$table/newcolumn" \
        "{\"newname\": \"$c\", \"colname\": \"$c\", \"typedata\": 1, \"typecolumn\": 101}" >/dev/null
    done
  done
  HOLE_DATA=$(data_of "$TID")
  DATA=$(data_of "$SAMPLES")
  TWIN_DATA=$(data_of "$TWIN")
  sql "INSERT INTO public.\"$HOLE_DATA\" (id, borehole_name, x, y, z, col_length) OVERRIDING SYSTEM VALUE
       SELECT g, 'С-' || g, g, g, 100, 200 FROM generate_series(1, $2) g"
}
# interleaved <name> <rounds> <hyperfine arguments...>: one hyperfine run of every command per
# round, so that the sides alternate (the first round after a warm-up run of each); the
# times go to $WORK/<name>.<round>.json.
interleaved() {
  local name=$1 rounds=$2 r
  shift 2
  for ((r = 1; r <= rounds; r++)); do
    hyperfine -N --style basic --warmup $((r == 1 ? 1 : 0)) --runs 1 --export-json "$WORK/$name.$r.json" "$@" \
      >"$WORK/hyperfine.txt" 2>&1 || { cat "$WORK/hyperfine.txt"; exit 1; }
  done
}
