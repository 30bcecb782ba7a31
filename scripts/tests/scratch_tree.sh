# The tree scripts/run sees in its tests, sourced once SRC, WORK and ROOT are set: its own
# scripts and the schema from SRC, stand-ins for its package set-up and build steps (on
# PATH), and the cluster functions (pgc_*) for the tests themselves.
mkdir -p "$ROOT/scripts" "$WORK/tools"
cp "$SRC/scripts/run" "$ROOT/scripts/run"
cp -r "$SRC/scripts/lib" "$ROOT/scripts/lib"
ln -s "$SRC/sql" "$ROOT/sql"
printf '#!/bin/sh\nexit 0\n' >"$ROOT/scripts/setup"
for tool in cmake ninja; do printf '#!/bin/sh\nexit 0\n' >"$WORK/tools/$tool"; chmod +x "$WORK/tools/$tool"; done
export PATH=$WORK/tools:$PATH
LODE_ROOT=$SRC
# shellcheck source=/dev/null
source "$SRC/scripts/lib/pgcluster.sh"

# scripts/run's cluster lives in a /tmp folder of its own, linked from var/pg, when the
# cluster's owner cannot reach the scratch tree: removing the tree would leave it behind.
remove_scratch_cluster() {
  local real
  [[ -L $ROOT/var/pg ]] || return 0
  real=$(readlink -f "$ROOT/var/pg")
  if [[ $real == /tmp/lode-pg.* ]]; then rm -rf "$real"; fi
}
