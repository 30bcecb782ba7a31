#!/bin/sh
# Stands in for psql: the real psql ($CUT_PSQL_TOOL) gets only the first $CUT_PSQL_BYTES bytes
# of this one's standard input and then the input's end, as it meets them when the program
# feeding it dies there. Without CUT_PSQL_BYTES it gets all of it, copied into $CUT_PSQL_COPY.
if [ -n "$CUT_PSQL_BYTES" ]; then
  head -c "$CUT_PSQL_BYTES" | "$CUT_PSQL_TOOL" "$@"
else
  tee "$CUT_PSQL_COPY" | "$CUT_PSQL_TOOL" "$@"
fi
