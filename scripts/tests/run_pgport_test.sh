#!/usr/bin/env bash
# scripts/run's cluster port: LODE_PGPORT chooses it on the first start, moves a running
# cluster to another port, and without it the port of the last run is kept; a value that
# is not a port is refused before anything is set up. scripts/run runs in a scratch copy of
# the tree without a built server, so it stops after the set-up and leaves the cluster
# running; its package set-up and build steps are stand-ins.
set -euo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)
WORK=$(mktemp -d /tmp/lode_run_pgport.XXXXXX)
ROOT=$WORK/root
cleanup() {
  [[ -d $ROOT/scripts ]] && (cd "$ROOT" && bash scripts/run stop >/dev/null 2>&1) || true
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

first=$(pgc_free_port)
run "$first" || fail "the first start on port $first failed"
listening_on "$first"

second=$(pgc_free_port)
while [[ $second == "$first" ]]; do second=$(pgc_free_port); done
run "$second" || fail "moving the running cluster to port $second failed"
listening_on "$second"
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
