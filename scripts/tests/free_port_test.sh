#!/usr/bin/env bash
# pgc_free_port claims the port it gives for an hour: tests side by side that draw the same
# random number still get different ports, and a claim older than an hour is given again.
set -euo pipefail
source "$(dirname "$0")/../lib/pgcluster.sh"
TMPDIR=$(mktemp -d)
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The same seed draws the same numbers: called in this shell (not in $(...), whose subshell
# draws a seed of its own).
RANDOM=42; pgc_free_port >"$TMPDIR/first"
RANDOM=42; pgc_free_port >"$TMPDIR/second"
first=$(<"$TMPDIR/first") second=$(<"$TMPDIR/second")
[[ $first =~ ^[0-9]+$ && $second =~ ^[0-9]+$ ]] || fail "no ports: '$first' '$second'"
[[ $first != "$second" ]] || fail "the same draw gave port $first twice"
claims=$TMPDIR/lode-ports-$EUID
[[ -d $claims/$first && -d $claims/$second ]] || fail "the ports are not claimed in $claims"

# An hour later the first claim has lapsed: the same draw gives its port again.
touch -d '2 hours ago' "$claims/$first"
RANDOM=42; pgc_free_port >"$TMPDIR/again"
[[ $(<"$TMPDIR/again") == "$first" ]] || fail "a lapsed claim of port $first was not given again: $(<"$TMPDIR/again")"
echo "pgc_free_port: claimed ports are not given twice within the hour"
