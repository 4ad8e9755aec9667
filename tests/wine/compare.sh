#!/usr/bin/env bash
# Compares two analysis databases table by table and row by row, the columns that
# differ from run to run aside: ID (random keys) and called_at (the clock time of a
# recorded procedure call). Prints the outcome; exits 1 on any difference.
# Usage: compare.sh A.db B.db
set -euo pipefail
a=$1 b=$2
tables() { sqlite3 "$1" "select name from sqlite_master where type='table' order by name"; }
if [ "$(tables "$a")" != "$(tables "$b")" ]; then
  echo "compare: the table lists differ:"; diff <(tables "$a") <(tables "$b") || true
  exit 1
fi
status=0
for t in $(tables "$a"); do
  kept="from pragma_table_info('$t') where lower(name) not in ('id', 'called_at')"
  cols=$(sqlite3 "$a" "select group_concat(quote(name), ',') $kept")
  n=$(sqlite3 "$a" "select count(*) $kept")
  order=$(seq -s, 1 "$n")
  q="select $cols from \"$t\" order by $order"
  if ! diff <(sqlite3 "$a" "$q") <(sqlite3 "$b" "$q") > /tmp/compare.$$ 2>&1; then
    echo "compare: $t differs:"; head -20 /tmp/compare.$$
    status=1
  else
    echo "compare: $t identical ($(sqlite3 "$a" "select count(*) from \"$t\"") rows)"
  fi
  rm -f /tmp/compare.$$
done
exit $status
