#!/usr/bin/env bash
# Pairs of real `tallyport` processes started together against one embedded server,
# round after round. After each round every table of the analysis database (and
# whatever is left in tempdb) must be exactly what the same two runs leave when they
# run one after the other (in either order), and both runs must succeed.
# Usage: tests/reliability/concurrency.sh BUILD_DIR [ROUNDS_PER_CASE]
set -euo pipefail
bin=$(cd "$1" && pwd)/bin/tallyport
rounds=${2:-10}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$bin" demo seed --vouchers 150 --seed 7 >/dev/null
"$bin" procedures install --server seed --db olap >/dev/null

run() {  # run SERVER KIND [ARGS...]: one extraction; KIND cashvouch|summary|compat
  local srv=$1 kind=$2
  shift 2
  local cls=$kind edition=()
  if [ "$kind" = compat ]; then cls=summary; edition=(--edition compat); fi
  "$bin" "$cls" "${edition[@]}" --acc-server "$srv" --acc-db vxdata_001_2006 --olap-server "$srv" \
    --olap-db olap --quiet "$@"
}

# Every table of olap and tempdb, rows sorted, without the columns that differ by
# nature between runs (generated keys, call times, call order).
dump() {
  local srv=$1 db
  for db in olap tempdb; do
    [ -f "$srv/$db.db" ] || continue
    for t in $(sqlite3 "$srv/$db.db" "select name from sqlite_schema where type='table' order by name"); do
      cols=$(sqlite3 "$srv/$db.db" "select group_concat('\"'||name||'\"', ',') from pragma_table_info('$t')
                                     where lower(name) not in ('id','seq','called_at')")
      echo "== $db.$t"
      sqlite3 "$srv/$db.db" "select $cols from \"$t\" order by $cols"
    done
  done
}

# A case: its name, how the server is prepared, and the two runs (each a quoted
# argument list for run; "setsid" first starts it in a session of its own).
cases=(
  "cashvouch-one-session|fresh|cashvouch --begin 2006-01-01 --end 2006-12-31|cashvouch --begin 2006-01-01 --end 2006-12-31"
  "cashvouch-two-sessions|primed-cashvouch|cashvouch --begin 2006-01-01 --end 2006-06-30|setsid cashvouch --begin 2006-04-01 --end 2006-12-31"
  "summary-overlapping-ranges|primed-summary|summary --begin 2006-01-01 --end 2006-06-30|summary --begin 2006-04-01 --end 2006-12-31"
  "summary-and-compat|fresh|summary --begin 2006-01-01 --end 2006-12-31|setsid compat --begin 2006-01-01 --end 2006-12-31"
  "first-cashvouch-two-sessions|fresh|cashvouch --begin 2006-01-01 --end 2006-12-31|setsid cashvouch --begin 2006-01-01 --end 2006-12-31"
  "first-summaries|fresh|summary --begin 2006-01-01 --end 2006-12-31|setsid summary --begin 2006-03-01 --end 2006-12-31"
)

prepare() {  # prepare DIR HOW
  rm -rf "$1"
  cp -a seed "$1"
  case $2 in
    primed-cashvouch) run "$1" cashvouch --begin 2006-02-01 --end 2006-02-28 ;;
    primed-summary) run "$1" summary --begin 2006-01-01 --end 2006-12-31 ;;
  esac
}

start() {  # start DIR SPEC: runs SPEC in the background
  local srv=$1
  read -r -a spec <<<"$2"
  if [ "${spec[0]}" = setsid ]; then
    setsid bash -c "$(declare -f run); bin='$bin'; run '$srv' ${spec[*]:1}" &
  else
    run "$srv" "${spec[@]}" &
  fi
}

serial() {  # serial DIR HOW SPEC1 SPEC2 OUT
  prepare "$1" "$2"
  local s
  for s in "$3" "$4"; do
    read -r -a spec <<<"$s"
    [ "${spec[0]}" = setsid ] && spec=("${spec[@]:1}")
    run "$1" "${spec[@]}"
  done
  dump "$1" >"$5"
}

failures=0
total=0
begin=$(date +%s)
for c in "${cases[@]}"; do
  IFS='|' read -r name how a b <<<"$c"
  serial ref "$how" "$a" "$b" "$name.ab"
  serial ref "$how" "$b" "$a" "$name.ba"
  for ((r = 1; r <= rounds; r++)); do
    total=$((total + 1))
    prepare srv "$how"
    start srv "$a"
    p1=$!
    start srv "$b"
    p2=$!
    rc1=0 rc2=0
    wait $p1 || rc1=$?
    wait $p2 || rc2=$?
    dump srv >got
    if [ $rc1 -ne 0 ] || [ $rc2 -ne 0 ]; then
      echo "$name round $r: a run failed (exit $rc1 and $rc2)"
      failures=$((failures + 1))
    elif ! cmp -s got "$name.ab" && ! cmp -s got "$name.ba"; then
      echo "$name round $r: the tables differ from both serial runs"
      diff got "$name.ab" | head -20 || true
      failures=$((failures + 1))
    fi
  done
  echo "concurrency: $name: $rounds rounds"
done
echo "concurrency: $total rounds of ${#cases[@]} cases in $(($(date +%s) - begin)) s, $failures failed"
[ "$failures" -eq 0 ]
