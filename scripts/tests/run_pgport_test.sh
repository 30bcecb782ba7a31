#!/usr/bin/env bash
# scripts/run's cluster port: LODE_PGPORT chooses it on the first start, moves a running
# cluster to another port, and without it the port of the last run is kept; a value that
# is not a port is refused before anything is set up. scripts/run runs in a scratch copy of
# the tree without a built server, so it stops after the set-up and leaves the cluster
# running; its package set-up and build steps are stand-ins. Each start also gives the
# database's tables the indexes of their default orders that they lack.
set -euo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)
WORK=$(mktemp -d /tmp/lode_run_pgport.XXXXXX)
ROOT=$WORK/root
cleanup() {
  [[ -d $ROOT/scripts ]] && (cd "$ROOT" && bash scripts/run stop >/dev/null 2>&1) || true
  if declare -F remove_scratch_cluster >/dev/null; then remove_scratch_cluster; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; cat "$WORK/run.log" >&2 2>/dev/null || true; exit 1; }

# shellcheck source=scratch_tree.sh
source "$SRC/scripts/tests/scratch_tree.sh"

run() {  # run [LODE_PGPORT value]: scripts/run in the scratch tree; its exit status
  local status=0
  (cd "$ROOT" && if [[ $# -gt 0 ]]; then export LODE_PGPORT=$1; else unset LODE_PGPORT; fi && bash scripts/run) \
    >"$WORK/run.log" 2>&1 || status=$?
  return $status
}
# The port the cluster answers on, as login.env names it and as the server itself says.
listening_on() {
  local want=$1 password
  grep -qx "LODE_PGPORT=$want" "$ROOT/var/login.env" || fail "var/login.env does not name port $want"
  password=$(sed -n 's/^LODE_PASSWORD=//p' "$ROOT/var/login.env")
  [[ $(PGPASSWORD=$password psql -X -qAt -h 127.0.0.1 -p "$want" -U lode -d lode -c 'SHOW port') == "$want" ]] ||
    fail "the cluster does not answer on port $want"
}

for bad in 70000 0 08080 5432x -1; do
  status=0
  run "$bad" || status=$?
  [[ $status -eq 2 ]] || fail "LODE_PGPORT=$bad: exit status $status, not 2"
  grep -q "LODE_PGPORT must be a port number" "$WORK/run.log" || fail "LODE_PGPORT=$bad: no reason given"
  [[ ! -e $ROOT/var ]] || fail "LODE_PGPORT=$bad: something was set up"
done

# SQL as the login scripts/run made, on its database.
lode_sql() {
  PGPASSWORD=$(sed -n 's/^LODE_PASSWORD=//p' "$ROOT/var/login.env") psql -X -qAt -v ON_ERROR_STOP=1 \
    -h 127.0.0.1 -p "$(sed -n 's/^LODE_PGPORT=//p' "$ROOT/var/login.env")" -U lode -d lode -c "$1"
}
order_index="SELECT count(*) FROM pg_indexes WHERE indexname = 'geo_20_00001_borehole_name_id_ix'"

first=$(pgc_free_port)
run "$first" || fail "the first start on port $first failed"
listening_on "$first"
# A borehole table as made before a new table got the index of its kind's default order:
# the next start gives it the index.
lode_sql "INSERT INTO geoprojects (gp_id, gp_name) VALUES ('5a1e0b3c-2d4f-4e6a-8b7c-9d0e1f2a3b4c', 'P');
  INSERT INTO geotables (gt_projectid, gt_id, gt_name, gt_type, gt_table) VALUES
    ('5a1e0b3c-2d4f-4e6a-8b7c-9d0e1f2a3b4c', '6b2f1c4d-3e5a-4f7b-9c8d-0e1f2a3b4c5d', 'H', 20, 'GEO_20_00001');
  CREATE TABLE public.geo_20_00001 (id integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    borehole_name character varying(1500));
  INSERT INTO geocolumns (gc_projectid, gc_tableid, gc_id, gc_column, gc_name, gc_typedate, gc_typecol, gc_position)
    SELECT '5a1e0b3c-2d4f-4e6a-8b7c-9d0e1f2a3b4c', '6b2f1c4d-3e5a-4f7b-9c8d-0e1f2a3b4c5d', gen_random_uuid(), c, c, 0, 0, n
    FROM unnest(ARRAY['ID', 'BOREHOLE_NAME']) WITH ORDINALITY AS u(c, n);" >/dev/null
[[ $(lode_sql "$order_index") == 0 ]] || fail "the table has its order index before the next start"

second=$(pgc_free_port)
while [[ $second == "$first" ]]; do second=$(pgc_free_port); done
run "$second" || fail "moving the running cluster to port $second failed"
listening_on "$second"
[[ $(lode_sql "$order_index") == 1 ]] || fail "the start did not give the table its order index"
grep -q "Restarting the cluster on port $second" "$WORK/run.log" || fail "the move was not announced"
if PGCONNECT_TIMEOUT=3 psql -X -qAt -h 127.0.0.1 -p "$first" -U lode -d lode -c 'SELECT 1' >/dev/null 2>&1; then
  fail "something still answers on the old port $first"
fi

run || fail "a start without LODE_PGPORT failed"
listening_on "$second"

(cd "$ROOT" && bash scripts/run stop >/dev/null)
run || fail "a start of the stopped cluster without LODE_PGPORT failed"
listening_on "$second"
echo "scripts/run: LODE_PGPORT chooses, moves and keeps the cluster's port"
