#!/bin/sh
# Stands in for psql or pg_dump: records its arguments, environment, standard input, the
# pass file's mode and what it is into $FAKE_TOOL_RECORD, says something on standard output
# and error (with what its input's \warn lines say, then $FAKE_TOOL_SAYS), and exits with
# $FAKE_TOOL_STATUS.
# FAKE_TOOL_HOLD=before or after: once its input is read (after) or before reading it, it says
# $FAKE_TOOL_SAYS, writes its process id into $FAKE_TOOL_RECORD/held and waits a minute as the
# same process, so that a kill ends it.
rec=$FAKE_TOOL_RECORD
hold() {
  [ -n "$FAKE_TOOL_SAYS" ] && printf '%s\n' "$FAKE_TOOL_SAYS" >&2
  echo $$ >"$rec/held.new" && mv "$rec/held.new" "$rec/held"
  exec sleep 60
}
for arg in "$@"; do printf '%s\n' "$arg"; done >"$rec/argv"
env >"$rec/env"
stat -L -c %a "$PGPASSFILE" >"$rec/passmode" 2>&1
cat "$PGPASSFILE" >"$rec/passfile" 2>&1
printf '%s\n' "$PGPASSFILE" >"$rec/passpath"
readlink "$PGPASSFILE" >"$rec/passtarget" 2>&1
[ "$FAKE_TOOL_HOLD" = before ] && hold
cat >"$rec/stdin"
# psql's \warn lines, as psql says them when it comes to them; FAKE_TOOL_MARKS=no: it never does.
[ "$FAKE_TOOL_MARKS" = no ] || sed -n 's/^\\warn //p' "$rec/stdin" >&2
[ "$FAKE_TOOL_HOLD" = after ] && hold
echo "fake output"
[ -n "$FAKE_TOOL_SAYS" ] && printf '%s\n' "$FAKE_TOOL_SAYS" >&2
echo "fake error one" >&2
echo "fake error two" >&2
exit "${FAKE_TOOL_STATUS:-0}"
