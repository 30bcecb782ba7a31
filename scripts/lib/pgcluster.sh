# Private PostgreSQL clusters for tests (scripts/pgtest) and for trying the system
# (scripts/run). Source this file; it defines functions only.
#
# A cluster lives in one folder ("real" below): data/ (the data folder), sock/ (its own
# socket folder), port (the TCP port), postgres.log. The server listens on 127.0.0.1 only
# and trusts no one: the superuser postgres connects through the socket folder only, and
# only for the operating-system user who made the cluster (peer authentication mapped to
# postgres); every other role needs its password (scram-sha-256), on the socket and over
# TCP. PostgreSQL refuses to run as root, so when we are root the cluster belongs to the OS
# user postgres and its programs run through runuser.

PG_BIN=${LODE_PG_BIN:-/usr/lib/postgresql/15/bin}
LODE_ROOT=${LODE_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
LODE_SQL_DIR=$LODE_ROOT/sql/sqlPG
LODE_SCHEMA_VERSION=$(<"$LODE_ROOT/sql/VERSION")
PGC_RUNUSER=$(PATH=$PATH:/usr/sbin:/sbin command -v runuser || echo runuser)

pgc_die() { echo "error: $*" >&2; exit 1; }

# Runs a command as the cluster's owner, from / (our working folder may be closed to it).
pgc_as_owner() {
  if [[ $EUID -eq 0 ]]; then (cd / && "$PGC_RUNUSER" -u postgres -- "$@"); else "$@"; fi
}

# Random hex text for passwords.
pgc_secret() { head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n'; }

# Prints the real folder of the cluster that should live at $1, creating it when missing.
# The folder is $1 itself when the cluster's owner can reach it and its socket path stays
# within the limit of Unix sockets; otherwise a private folder under /tmp to which $1
# becomes a symbolic link.
pgc_cluster_dir() {
  local want=$1 real parent
  if [[ -L $want && ! -d $want ]]; then rm -f "$want"; fi  # its /tmp folder is gone
  if [[ -d $want ]]; then readlink -f "$want"; return; fi
  parent=$(dirname "$want")
  mkdir -p "$parent"
  parent=$(cd "$parent" && pwd -P)
  real=$parent/$(basename "$want")
  # sock/.s.PGSQL.NNNNN.lock must fit in 107 bytes.
  if (( ${#real} <= 80 )) && pgc_as_owner test -x "$parent"; then
    mkdir -m 700 "$real"
  else
    real=$(mktemp -d /tmp/lode-pg.XXXXXX)
    ln -s "$real" "$want"
  fi
  [[ $EUID -eq 0 ]] && chown postgres: "$real"
  echo "$real"
}

pgc_port() { cat "$1/port"; }

# A TCP port on 127.0.0.1 that nothing listens on right now, below the range the system
# hands out to outgoing connections. A port is claimed for an hour (a folder under
# /tmp/lode-ports-$UID made atomically) so that tests running side by side never pick the
# same one in the seconds between choosing a port and listening on it.
pgc_free_port() {
  local p i low=32768 claims=${TMPDIR:-/tmp}/lode-ports-$EUID
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  (( low > 11000 )) || low=32768
  mkdir -p -m 700 "$claims"
  find "$claims" -mindepth 1 -maxdepth 1 -mmin +60 -exec rmdir {} + 2>/dev/null || true
  for i in $(seq 1 100); do
    p=$(( 10000 + RANDOM % (low - 10000) ))
    mkdir "$claims/$p" 2>/dev/null || continue
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return 0; fi
  done
  return 1
}

# pgc_init REAL fast|durable: a new data folder. "fast" drops durability and autovacuum (for
# throw-away test clusters).
pgc_init() {
  local real=$1 mode=$2
  pgc_as_owner mkdir -m 700 "$real/sock"
  pgc_as_owner "$PG_BIN/initdb" -D "$real/data" -U postgres -E UTF8 --locale=C.UTF-8 \
    --auth-local=peer --auth-host=scram-sha-256 --no-instructions -N >"$real/initdb.log" 2>&1 \
    || { cat "$real/initdb.log" >&2; return 1; }
  pgc_write_access "$real"
  {
    echo "listen_addresses = '127.0.0.1'"
    echo "unix_socket_directories = '$real/sock'"
    echo "password_encryption = 'scram-sha-256'"
    echo "max_connections = 200"
    echo "include_if_exists = 'port.conf'"
    if [[ $mode == fast ]]; then
      echo "fsync = off"
      echo "synchronous_commit = off"
      echo "full_page_writes = off"
      # Tests and benchmarks count the statements each request sends.
      echo "shared_preload_libraries = 'pg_stat_statements'"
      # Room for every statement of a whole test run, so that no count loses its entries.
      echo "pg_stat_statements.max = 100000"
      # Tests create and drop tables all the time, and autovacuum then truncates the system
      # catalogues of their databases under an exclusive lock, which the engine's short lock
      # wait of table creation (a few milliseconds) does not outlast on a loaded machine.
      echo "autovacuum = off"
    fi
  } | pgc_as_owner tee -a "$real/data/postgresql.conf" >/dev/null
}

# pgc_write_access REAL: who may connect (see the top of this file). The superuser is
# mapped from the operating-system user running this, who is also the one running the
# tests and scripts/run. A running cluster reads it again with pgc_reload.
pgc_write_access() {
  local real=$1 me
  me=$(id -un)
  pgc_as_owner tee "$real/data/pg_hba.conf" >/dev/null <<EOF
# The superuser through the private socket folder, for the operating-system user who made
# the cluster only; every other role by its password.
local all postgres           peer map=lode
local all all                scram-sha-256
host  all all 127.0.0.1/32   scram-sha-256
EOF
  pgc_as_owner tee "$real/data/pg_ident.conf" >/dev/null <<EOF
# map  operating-system user  database role
lode   $me                   postgres
EOF
}

pgc_reload() { pgc_as_owner "$PG_BIN/pg_ctl" -D "$1/data" reload >/dev/null; }

pgc_set_port() {
  local real=$1 port=$2
  echo "port = $port" | pgc_as_owner tee "$real/data/port.conf" >/dev/null
  echo "$port" >"$real/port.tmp" && mv "$real/port.tmp" "$real/port"
}

pgc_running() { [[ -d $1/data ]] && pgc_as_owner "$PG_BIN/pg_ctl" -D "$1/data" status >/dev/null 2>&1; }

# Starts the cluster; on a port taken meanwhile it fails, and the caller may pick another.
pgc_start() {
  local real=$1
  pgc_as_owner "$PG_BIN/pg_ctl" -D "$real/data" -l "$real/postgres.log" -w -t 60 start >/dev/null
}

# Stops the cluster by its data folder; harmless when it is not running.
pgc_stop() {
  local real=$1
  [[ -f $real/data/postmaster.pid ]] || return 0
  pgc_as_owner "$PG_BIN/pg_ctl" -D "$real/data" -w -t 30 -m fast stop >/dev/null 2>&1 \
    || pgc_as_owner "$PG_BIN/pg_ctl" -D "$real/data" -w -t 30 -m immediate stop >/dev/null 2>&1 \
    || true
}

# pgc_psql REAL DB [psql arguments]: psql as the superuser through the socket folder.
pgc_psql() {
  local real=$1 db=$2; shift 2
  PGHOST=$real/sock PGPORT=$(pgc_port "$real") PGUSER=postgres PGDATABASE=$db PGCLIENTENCODING=UTF8 \
    "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 "$@"
}

# Schema version of database DB: max(vers), or nothing when it has no schema yet.
pgc_schema_version() {
  local has
  has=$(pgc_psql "$1" "$2" -At -c "SELECT to_regclass('public.versioninfo') IS NOT NULL")
  if [[ $has == t ]]; then pgc_psql "$1" "$2" -At -c "SELECT max(vers) FROM public.versioninfo"; fi
}

# pgc_build_schema REAL DB: brings database DB from its version (or from nothing) to the
# current version by running our scripts in order, each in one transaction, then gives its
# data tables the indexes of their default orders that they lack (as the administration
# program's schema update does: each table's index in a transaction of its own; a table
# holding a name too long for one keeps its rows, and a table another session keeps busy
# keeps no index until the next run, each named in a warning).
pgc_build_schema() {
  local real=$1 db=$2 version n
  version=$(pgc_schema_version "$real" "$db")
  if [[ -z $version ]]; then
    pgc_psql "$real" "$db" -o /dev/null -f "$LODE_SQL_DIR/schema_0.sql"
    version=49
  fi
  for (( n = version + 1; n <= LODE_SCHEMA_VERSION; n++ )); do
    pgc_psql "$real" "$db" -o /dev/null -f "$LODE_SQL_DIR/migration_$n.sql"
  done
  pgc_psql "$real" "$db" -o /dev/null -f "$LODE_SQL_DIR/default_order_indexes.sql"
}

# pgc_create_login REAL NAME PASSWORD: a login that may do what the system's users do
# (member of role_verkant); an existing one gets the new password. The password goes
# through standard input, never through the command line.
pgc_create_login() {
  local real=$1 name=$2 password=$3
  pgc_psql "$real" postgres <<EOF
SET client_min_messages = warning;
DO \$\$
BEGIN
  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = '$name') THEN
    CREATE ROLE $name LOGIN;
  END IF;
END \$\$;
ALTER ROLE $name LOGIN CREATEDB PASSWORD '$password';
GRANT role_verkant TO $name;
EOF
}

# pgc_create_admin_login REAL NAME PASSWORD: a superuser that logs in over TCP with its
# password, as the administration program does (postgres itself has the socket folder
# only); an existing one gets the new password. The password goes through standard input.
pgc_create_admin_login() {
  local real=$1 name=$2 password=$3
  pgc_psql "$real" postgres <<EOF
SET client_min_messages = warning;
DO \$\$
BEGIN
  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = '$name') THEN
    CREATE ROLE $name LOGIN SUPERUSER;
  END IF;
END \$\$;
ALTER ROLE $name LOGIN SUPERUSER PASSWORD '$password';
EOF
}
