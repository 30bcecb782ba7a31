#!/usr/bin/env bash
# The private clusters (scripts/pgtest, scripts/run) trust no one: the superuser through
# the socket folder only for the operating-system user who made the cluster, every other
# role by its password. Run for the user running the tests and, when that is root (CI),
# also for a normal user, whose cluster root itself may not enter as the superuser.
set -euo pipefail
scripts=$(cd "$(dirname "$0")/.." && pwd)
PG_BIN=${LODE_PG_BIN:-/usr/lib/postgresql/15/bin}
RUNUSER=$(PATH=$PATH:/usr/sbin:/sbin command -v runuser || echo runuser)
me=$(id -un)
failures=0
dirs=()
copies=()

fail() { echo "FAIL [$case_name]: $*" >&2; failures=$((failures + 1)); }

as_user() {  # as_user OS_USER COMMAND...
  local user=$1; shift
  if [[ $user == "$me" ]]; then (cd / && "$@"); else (cd / && "$RUNUSER" -u "$user" -- env HOME=/tmp "$@"); fi
}

cleanup() {
  for entry in "${dirs[@]}"; do as_user "${entry%%:*}" bash "$(scripts_of "${entry%%:*}")/pgtest" stop "${entry#*:}" \
    >/dev/null 2>&1 || true; done
  for entry in "${dirs[@]}"; do rm -rf "${entry#*:}"; done
  for copy in "${copies[@]}"; do rm -rf "$copy"; done
}
trap cleanup EXIT

# Another user runs a readable copy of scripts/ and sql/: the checkout may lie in a folder
# only its owner can enter (a clone in a mktemp folder).
other_scripts=
copy_scripts() {
  local copy
  copy=$(mktemp -d /tmp/lode-pgc-scripts.XXXXXX)
  copies+=("$copy")
  cp -r "$scripts" "$copy/scripts"
  cp -r "$scripts/../sql" "$copy/sql"
  chmod -R a+rX "$copy"
  other_scripts=$copy/scripts
}
scripts_of() {  # scripts_of OS_USER
  if [[ $1 == "$me" ]]; then echo "$scripts"; else echo "$other_scripts"; fi
}

# What "SELECT current_user" answers for OS_USER connecting as ROLE at HOST (the socket
# folder or 127.0.0.1) with PASSWORD, or libpq's refusal.
connect() {  # connect OS_USER ROLE HOST PASSWORD
  as_user "$1" env PGPASSWORD="$4" PGCONNECT_TIMEOUT=10 "$PG_BIN/psql" -X -w -h "$3" -p "$LODE_TEST_PGPORT" \
    -U "$2" -d postgres -Atc "SELECT current_user" 2>&1 || true
}

expect_role() {  # expect_role WHAT ANSWER ROLE
  [[ $2 == "$3" ]] || fail "$1: expected to connect as $3, got [$2]"
}
expect_refused() {  # expect_refused WHAT ANSWER REASON
  [[ $2 == *"$3"* ]] || fail "$1: expected a refusal with \"$3\", got [$2]"
}

check_cluster() {  # check_cluster OS_USER [OTHER_OS_USER]
  local user=$1 other=${2:-} dir sock pgtest
  case_name="cluster of $user"
  pgtest=$(scripts_of "$user")/pgtest
  dir=$(mktemp -d /tmp/lode-pgc-test.XXXXXX)
  [[ $user == "$me" ]] || chown "$user" "$dir"
  dirs+=("$user:$dir")
  as_user "$user" bash "$pgtest" start "$dir" >/dev/null
  # shellcheck source=/dev/null
  source "$dir/pgtest/cluster.env"
  sock=$LODE_TEST_PGSOCKETDIR

  expect_role "the superuser through the socket folder" "$(connect "$user" postgres "$sock" "")" postgres
  expect_refused "the test login without its password" "$(connect "$user" "$LODE_TEST_PGUSER" "$sock" "")" \
    "password"
  expect_role "the test login with its password" \
    "$(connect "$user" "$LODE_TEST_PGUSER" "$sock" "$LODE_TEST_PGPASSWORD")" "$LODE_TEST_PGUSER"
  expect_refused "the superuser over TCP" "$(connect "$user" postgres 127.0.0.1 "")" "password"
  expect_refused "the administration login over TCP without its password" \
    "$(connect "$user" "$LODE_TEST_PGADMINUSER" 127.0.0.1 "")" "password"
  expect_refused "the administration login over TCP with a wrong password" \
    "$(connect "$user" "$LODE_TEST_PGADMINUSER" 127.0.0.1 wrong)" "password authentication failed"
  expect_role "the administration login over TCP with its password" \
    "$(connect "$user" "$LODE_TEST_PGADMINUSER" 127.0.0.1 "$LODE_TEST_PGADMINPASSWORD")" "$LODE_TEST_PGADMINUSER"
  expect_refused "the test login over TCP with a wrong password" \
    "$(connect "$user" "$LODE_TEST_PGUSER" 127.0.0.1 wrong)" "password authentication failed"
  if [[ -n $other ]]; then
    expect_refused "the superuser for another operating-system user" "$(connect "$other" postgres "$sock" "")" \
      "Peer authentication failed"
  fi
  if as_user "$user" grep -q trust "$(readlink -f "$dir/pgtest/cluster")/data/pg_hba.conf"; then
    fail "pg_hba.conf trusts someone"
  fi
  as_user "$user" bash "$pgtest" stop "$dir" >/dev/null
}

check_cluster "$me"
if [[ $EUID -eq 0 ]]; then
  copy_scripts
  check_cluster nobody root
else
  echo "not root: the normal user's half only"
fi

if (( failures > 0 )); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all checks passed"
