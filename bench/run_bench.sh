#!/usr/bin/env bash
# The benchmark of the three extractions on the embedded engine. For each size
# (voucher lines) it creates the demo account set, times `tallyport cashvouch`, a
# backfill `tallyport summary` over the year and the same year with the compatibility
# edition (`summary-compat`, into a database of its own) end to end with their peak
# memory, and on a copy of the same data times the set-based SQL of
# bench/reference_*.sql, which builds the same rows directly in SQLite. The results
# are then compared row by row (every column but ID, amounts at four decimals); any
# difference, or any failed step, ends the benchmark with a non-zero status. Each
# size also times `tallyport reconcile` of the summary run's facts beside that run,
# and (the latency runs) each extraction through the ODBC engine and the bench's own
# ODBC driver at 0 and --latency-ms ms a request, its rows compared with the reference.
# Timings are reported, never judged here.
#
# Usage: bench/run_bench.sh [--short] [--build DIR] [--sizes "N N ..."] [--seed S]
#                           [--data DIR] [--record] [--keep] [--latency-ms MS]
#                           [--latency-sizes "N ..."]
#   --short   sizes 10000 and 100000 (the default is 10000 100000 1000000), latency runs at 10000
#   --latency-ms      the wait per request of the latency runs through ODBC (default 1)
#   --latency-sizes   the sizes with latency runs (default: every size)
#   --data    directory keeping the demo account set of each size between runs
#             (made once per size and seed, copied for each run)
#   --build   build directory holding bin/tallyport (default: build)
#   --record  append the figures, with date and machine, to bench/RESULTS.md
#   --keep    keep the work directory (printed at the end)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

sizes="10000 100000 1000000"
latency_sizes=""  # empty: every size
latency_ms=1
layer_args=()
build=build
seed=20060101
record=0
keep=0
data=""
while [ $# -gt 0 ]; do
  case "$1" in
    --short) sizes="10000 100000"; layer_args=(--walk-rows 100000); latency_sizes="10000" ;;
    --latency-sizes) latency_sizes=$2; shift ;;
    --latency-ms) latency_ms=$2; shift ;;
    --build) build=$2; shift ;;
    --sizes) sizes=$2; shift ;;
    --seed) seed=$2; shift ;;
    --data) data=$2; shift ;;
    --record) record=1 ;;
    --keep) keep=1 ;;
    -h|--help) sed -n '2,25p' "$0"; exit 0 ;;
    *) echo "run_bench: unknown argument $1" >&2; exit 64 ;;
  esac
  shift
done

tallyport=$root/$build/bin/tallyport
[ -x "$tallyport" ] || { echo "run_bench: $tallyport not built" >&2; exit 1; }

# GNU time reports the peak resident set; the sqlite3 shell runs the reference.
. "$root/scripts/lib.sh"
install_packages run_bench time sqlite3

work=$(mktemp -d "${TMPDIR:-/tmp}/tallyport-bench.XXXXXX")
cleanup() { if [ "$keep" -eq 0 ]; then rm -rf "$work"; fi; }
trap cleanup EXIT
# Nothing registered: the program loads the edition library installed beside it.
export TALLYPORT_REGISTRY=$work/registry

begin=2006-01-01
end=2006-12-31
run_values="CREATE TEMP TABLE run AS SELECT '$begin 00:00:00' AS begin_date, '$end 00:00:00' AS end_date,
            '001' AS acc_id, 2006 AS year;"

# Runs a command under GNU time; sets $secs (wall clock, microsecond clock) and $rss_mib.
timed() {
  local name=$1; shift
  local t0=$EPOCHREALTIME
  if ! /usr/bin/time -v -o "$work/$name.time" "$@" >"$work/$name.out" 2>"$work/$name.err"; then
    echo "run_bench: $name failed:" >&2
    cat "$work/$name.err" "$work/$name.out" >&2
    exit 1
  fi
  local t1=$EPOCHREALTIME
  secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
  rss_mib=$(awk -F': ' '/Maximum resident set size/ { printf "%.1f", $2 / 1024 }' "$work/$name.time")
}

# Every column but ID as text, amounts at four decimals, NULL marked, sorted.
amount() { echo "CASE WHEN $1 IS NULL THEN NULL ELSE replace(printf('%.4f', round($1, 4)), '-0.0000', '0.0000') END"; }
dump_cash="SELECT Date, AccountTime, VouchId, Code_No, cComCode, DepartmentName, CustomerName, SupplierName,
  EmployeeName, ItemName, CashItemId, $(amount NatInMoney), $(amount NatOutMoney)
  FROM Temp_ETL_GL_CashVouch ORDER BY 1,2,3,4,5,6,7,8,9,10,11,12,13;"
dump_sum="SELECT Date, AccountTime, Code_No, cComCode, DepartmentID, CustomerID, SupplierID, EmployeeID, cItem_id,
  cItem_class, CurrencyID, $(amount mb), $(amount mb_f), $(amount md), $(amount md_f), $(amount mc),
  $(amount mc_f), $(amount me), $(amount me_f)
  FROM Temp_Etl_GL_Sum ORDER BY 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19;"

# Compares one table of both runs (database, what, dump); sets $rows.
compare() { compare_with tp "$@"; }
# The same for the run made in $work/<dir>.
compare_with() {
  local dir=$1 db=$2 what=$3 sql=$4
  what=${what// /-}
  sqlite3 -cmd ".nullvalue <null>" "$work/$dir/$db.db" "$sql" >"$work/$what.tallyport.txt"
  sqlite3 -cmd ".nullvalue <null>" "$work/ref/$db.db" "$sql" >"$work/$what.reference.txt"
  rows=$(wc -l <"$work/$what.tallyport.txt")
  if ! cmp -s "$work/$what.tallyport.txt" "$work/$what.reference.txt"; then
    echo "run_bench: $what: tallyport and the reference differ (< tallyport, > reference):" >&2
    diff "$work/$what.tallyport.txt" "$work/$what.reference.txt" | head -20 >&2 || true
    keep=1
    echo "run_bench: data kept in $work" >&2
    exit 1
  fi
  if [ "$rows" -eq 0 ]; then echo "run_bench: $what: no rows to compare" >&2; exit 1; fi
}

# Exchanges: the requests a run sent, one per batch (--json's "exchanges", over every
# connection); each costs a network round trip on SQL Server. The latency runs make
# the same extraction again, on a fresh copy of the same data, through the ODBC
# engine: the connections name a SQL Server (benchlat, in this bench's own server
# catalog) whose driver is the bench's (bin/libtallyport_bench_odbc.so,
# bench/forwarding_driver.cpp), which forwards every request to the embedded engine
# after waiting $TALLYPORT_BENCH_WAIT_US, at 0 and at $latency_ms ms; their rows are
# compared with the reference too. The exchanges with the pipeline off
# ($TALLYPORT_PIPELINE=off) are counted where the latency runs are made.
exchanges() { grep -o '"exchanges": [0-9]*' "$1" | head -1 | awk '{ print $2 + 0 }'; }
driver=$root/$build/bin/libtallyport_bench_odbc.so
[ -f "$driver" ] || { echo "run_bench: $driver not built" >&2; exit 1; }
export TALLYPORT_SERVERS=$work/servers
"$tallyport" server sqlserver benchlat "$work/lat" --driver "$driver" >/dev/null
trips=$work/trips.md
{
  echo "| voucher lines | extraction | exchanges | per 1,000 lines | pipeline off | embedded | ODBC at 0 ms | ODBC at $latency_ms ms | ODBC exchanges |"
  echo "|---:|---|---:|---:|---:|---:|---:|---:|---:|"
} >"$trips"
# latency_row size lines extraction edition-args...: the extraction with the pipeline
# off, and through ODBC at 0 and $latency_ms ms, each on a fresh copy of the size's data.
latency_row() {
  local size=$1 lines=$2 ex=$3; shift 3
  local n off at0=${T[$ex,$size]} odbc0="-" odbc1="-" odbc_n="-" olap=olap table=Temp_Etl_GL_Sum dump=$dump_sum
  [ $ex = summary-compat ] && olap=olap_compat
  [ $ex = cashvouch ] && table=Temp_ETL_GL_CashVouch dump=$dump_cash
  local tail=(--acc-db vxdata_001_2006 --olap-db $olap --begin "$begin" --end "$end" --quiet --json)
  n=$(exchanges "$work/$ex-$size.out")
  E[$ex,$size]=$(awk -v l="$lines" -v n="$n" 'BEGIN { printf "%.1f", (l > 0 ? n * 1000 / l : 0) }')
  off="-"
  if [ -z "$latency_sizes" ] || [[ " $latency_sizes " == *" $size "* ]]; then
    rm -rf "$work/lat"; cp -r "$work/pristine" "$work/lat"
    TALLYPORT_PIPELINE=off timed "$ex-$size-off" "$tallyport" "${ex%-compat}" "$@" --acc-server "$work/lat" \
      --olap-server "$work/lat" "${tail[@]}"
    off=$(exchanges "$work/$ex-$size-off.out")
    for wait_ms in 0 "$latency_ms"; do
      rm -rf "$work/lat"; cp -r "$work/pristine" "$work/lat"
      TALLYPORT_BENCH_WAIT_US=$((wait_ms * 1000)) timed "$ex-$size-odbc$wait_ms" "$tallyport" "${ex%-compat}" "$@" \
        --acc-server benchlat --olap-server benchlat "${tail[@]}"
      compare_with lat "$olap" "$ex through ODBC at $wait_ms ms" "$dump"
      if [ "$wait_ms" = 0 ]; then odbc0="$secs s"; else odbc1="$secs s"; fi
      odbc_n=$(exchanges "$work/$ex-$size-odbc$wait_ms.out")
    done
    rm -rf "$work/lat"
  fi
  awk -v l="$lines" -v ex="$ex" -v n="$n" -v off="$off" -v a="$at0" -v b="$odbc0" -v c="$odbc1" -v d="$odbc_n" 'BEGIN {
    printf "| %d | %s | %d | %.1f | %s | %.3f s | %s | %s | %s |\n", l, ex, n, (l > 0 ? n * 1000 / l : 0), off, a, b, c, d }' >>"$trips"
  echo "   $ex: $n exchanges ($off with the pipeline off), ${at0} s embedded; through ODBC $odbc0 at 0 ms," \
       "$odbc1 at $latency_ms ms a request ($odbc_n exchanges), results identical to the reference"
}

# The compatibility edition drops GLJSC_Temp at the end of a successful run. Its rows
# are caught as they are written: the table is made beforehand with the layout the
# extraction gives it (its fact table's, taken from the current edition's run) and a
# trigger copies every row into bench_gljsc. The run then finds the table and keeps it.
prepare_compat() {
  local ddl cols
  ddl=$(sqlite3 "$work/tp/olap.db" "SELECT sql || ';' FROM sqlite_master WHERE tbl_name = 'Temp_Etl_GL_Sum' AND sql IS NOT NULL
                                    ORDER BY type = 'index'")
  [ -n "$ddl" ] || { echo "run_bench: no Temp_Etl_GL_Sum layout to copy" >&2; exit 1; }
  cols=$(sqlite3 "$work/tp/olap.db" "SELECT group_concat(name, ', ') FROM pragma_table_info('Temp_Etl_GL_Sum')")
  ddl=${ddl//Temp_Etl_GL_Sum/GLJSC_Temp}
  ddl=${ddl//PK_TEMP_ETL_GL_SUM/PK_GLJSC_Temp}
  sqlite3 -bail "$work/tp/olap_compat.db" "$ddl
    CREATE TABLE bench_gljsc AS SELECT * FROM GLJSC_Temp WHERE 0;
    CREATE TRIGGER bench_gljsc_copy AFTER INSERT ON GLJSC_Temp BEGIN
      INSERT INTO bench_gljsc ($cols) VALUES (NEW.${cols//, /, NEW.});
    END;"
}

declare -A T R M N E
reconciled=$work/reconcile.md
{
  echo "| voucher lines | reconcile s | the summary run it checks s | ratio | reconcile peak MiB |"
  echo "|---:|---:|---:|---:|---:|"
} >"$reconciled"
prev=""
report=$work/report.md
{
  echo "| voucher lines | extraction | rows | tallyport s | reference s | ratio | tallyport peak MiB | time growth |"
  echo "|---:|---|---:|---:|---:|---:|---:|---:|"
} >"$report"

extractions="cashvouch summary summary-compat"
for size in $sizes; do
  rm -rf "$work/tp" "$work/ref"
  # About 4.5 lines per voucher.
  vouchers=$(( (size * 2 + 8) / 9 ))
  made=""
  if [ -n "$data" ] && [ -d "$data/$size-$seed" ]; then
    cp -r "$data/$size-$seed" "$work/tp"
    made="reused from $data"
  else
    timed demo "$tallyport" demo "$work/tp" --vouchers $vouchers --seed "$seed"
    made="made in ${secs} s"
    if [ -n "$data" ]; then mkdir -p "$data" && cp -r "$work/tp" "$data/$size-$seed"; fi
  fi
  lines=$(sqlite3 "$work/tp/vxdata_001_2006.db" "select count(*) from gl_accvouch")
  echo "== $size: $lines voucher lines, $(sqlite3 "$work/tp/vxdata_001_2006.db" "select count(*) from gl_cashtable") cash lines (demo data $made)"
  # The compatibility edition writes into an analysis database of its own.
  cp "$work/tp/olap.db" "$work/tp/olap_compat.db"
  cp -r "$work/tp" "$work/ref"
  rm -rf "$work/pristine"; cp -r "$work/tp" "$work/pristine"
  attach="ATTACH '$work/ref/vxdata_001_2006.db' AS acc; ATTACH '$work/ref/vxsystem.db' AS sys; $run_values"

  for ex in $extractions; do
    olap=olap edition=()
    if [ $ex = summary-compat ]; then olap=olap_compat edition=(--edition compat); prepare_compat; fi
    args=("${edition[@]}" --acc-server "$work/tp" --acc-db vxdata_001_2006 --olap-server "$work/tp" --olap-db $olap
          --begin "$begin" --end "$end" --quiet --json)
    timed "$ex-$size" "$tallyport" "${ex%-compat}" "${args[@]}"
    T[$ex,$size]=$secs; M[$ex,$size]=$rss_mib
    # The balance references share their views (reference_summary_common.sql).
    common=()
    case $ex in summary*) common=(-cmd ".read $root/bench/reference_summary_common.sql") ;; esac
    timed "$ex-$size-reference" sqlite3 -bail -cmd "$attach" "${common[@]}" "$work/ref/$olap.db" \
      ".read $root/bench/reference_${ex//-/_}.sql"
    R[$ex,$size]=$secs
  done
  compare olap cashvouch "$dump_cash"; N[cashvouch,$size]=$rows
  compare olap summary "$dump_sum"; N[summary,$size]=$rows
  compare olap_compat summary-compat "$dump_sum"; N[summary-compat,$size]=$rows
  compare olap_compat gljsc "${dump_sum//Temp_Etl_GL_Sum/bench_gljsc}"
  # The reconciliation of the summary run's facts against the ledger, timed beside
  # that run; it must agree (a difference fails the benchmark).
  timed "reconcile-$size" "$tallyport" reconcile --acc-server "$work/tp" --acc-db vxdata_001_2006 \
    --olap-server "$work/tp" --olap-db olap --begin "$begin" --end "$end" --json
  T[reconcile,$size]=$secs; M[reconcile,$size]=$rss_mib
  echo "| $lines | ${T[reconcile,$size]} | ${T[summary,$size]} | $(awk -v a="$secs" -v b="${T[summary,$size]}" \
    'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')x | $rss_mib |" >>"$reconciled"
  if [ "$(sqlite3 "$work/tp/olap_compat.db" "select count(*) from sqlite_master where name = 'GLJSC_Temp'")" -ne 0 ]; then
    echo "run_bench: summary-compat left GLJSC_Temp behind after a successful run" >&2; exit 1
  fi

  for ex in $extractions; do
    ratio=$(awk -v a="${T[$ex,$size]}" -v b="${R[$ex,$size]}" 'BEGIN { printf "%.1f", (b > 0 ? a / b : 0) }')
    growth="-"
    if [ -n "$prev" ]; then
      growth=$(awk -v a="${T[$ex,$size]}" -v b="${T[$ex,$prev]}" 'BEGIN { printf "%.1fx", (b > 0 ? a / b : 0) }')
    fi
    printf "   %-14s rows %8d  tallyport %8.3f s  reference %7.3f s  ratio %6sx  peak %7s MiB  growth %s\n" \
      "$ex" "${N[$ex,$size]}" "${T[$ex,$size]}" "${R[$ex,$size]}" "$ratio" "${M[$ex,$size]}" "$growth"
    echo "| $lines | $ex | ${N[$ex,$size]} | ${T[$ex,$size]} | ${R[$ex,$size]} | ${ratio}x | ${M[$ex,$size]} | $growth |" >>"$report"
  done
  echo "   results identical to the reference (GLJSC_Temp of summary-compat: $rows rows)"
  latency_row "$size" "$lines" cashvouch
  latency_row "$size" "$lines" summary
  latency_row "$size" "$lines" summary-compat --edition compat
  rm -rf "$work/pristine"
  prev=$size
done

# The data layer's own cost: a look-up and a single-row update through the whole
# layer against the same statements prepared once and bound directly in SQLite.
layer_bench=$root/$build/bin/layer_bench
layer_ratio=""
if [ -x "$layer_bench" ]; then
  (cd "$work" && "$layer_bench" "${layer_args[@]}") >"$work/layer.out" 2>&1 || { cat "$work/layer.out" >&2; exit 1; }
  layer_ratio=$(sed -n 's/^ratio (layer time \/ direct time): \([0-9.]*\).*/\1/p' "$work/layer.out")
  echo "== data layer: $(grep -E '^(direct SQLite|data layer):' "$work/layer.out" | tr -s ' ' | paste -sd ';' -), ratio ${layer_ratio}x"
fi

# The goals, where the sizes they speak of were run.
goals=$work/goals.md
: >"$goals"
# ratio goal at 100,000 and at 1,000,000 lines for each extraction
goal_ratio() {
  local ex=$1 size=$2 limit=$3
  [ -n "${T[$ex,$size]:-}" ] || return 0
  awk -v ex=$ex -v n="$(echo $size | sed ':a;s/\B[0-9]\{3\}\>/,&/;ta')" -v a="${T[$ex,$size]}" -v b="${R[$ex,$size]}" -v g=$limit 'BEGIN {
    r = a / b; printf "- %s at %s lines within %.1fx the reference: %.1fx, %s\n", ex, n, g, r, r <= g ? "met" : "missed" }'
}
for ex in $extractions; do
  case $ex in
    cashvouch) goal_ratio $ex 100000 2.0 >>"$goals"; goal_ratio $ex 1000000 2.5 >>"$goals" ;;
    *) goal_ratio $ex 100000 2.0 >>"$goals"; goal_ratio $ex 1000000 2.0 >>"$goals" ;;
  esac
  if [ $ex = cashvouch ] && [ -n "${T[$ex,1000000]:-}" ] && [ -n "${T[$ex,100000]:-}" ]; then
    awk -v ex=$ex -v a="${T[$ex,1000000]}" -v b="${T[$ex,100000]}" 'BEGIN {
      g = a / b; printf "- %s time growth 100,000 -> 1,000,000 at most 10.5x: %.1fx, %s\n", ex, g, g <= 10.5 ? "met" : "missed" }' >>"$goals"
  fi
  if [ -n "${M[$ex,1000000]:-}" ]; then
    awk -v ex=$ex -v m="${M[$ex,1000000]}" 'BEGIN {
      printf "- %s peak memory at 1,000,000 lines at most 100 MiB: %.1f MiB, %s\n", ex, m, m <= 100 ? "met" : "missed" }' >>"$goals"
  fi
done
if [ -n "${T[reconcile,1000000]:-}" ]; then
  awk -v a="${T[reconcile,1000000]}" -v b="${T[summary,1000000]}" 'BEGIN {
    printf "- reconcile at 1,000,000 lines no longer than the summary run it checks: %.3f s against %.3f s, %s\n", a, b, a <= b ? "met" : "missed" }' >>"$goals"
fi
# exchanges per 1,000 voucher lines at 100,000 and 1,000,000 lines
for ex in $extractions; do
  limit=7; [ $ex = cashvouch ] && limit=4
  for size in 100000 1000000; do
    [ -n "${E[$ex,$size]:-}" ] || continue
    awk -v ex=$ex -v n="$(echo $size | sed ':a;s/\B[0-9]\{3\}\>/,&/;ta')" -v e="${E[$ex,$size]}" -v g=$limit 'BEGIN {
      printf "- %s at %s lines at most %d exchanges per 1,000 lines: %.1f, %s\n", ex, n, g, e, e <= g ? "met" : "missed" }' >>"$goals"
  done
done
if [ -n "$layer_ratio" ]; then
  awk -v r="$layer_ratio" 'BEGIN { printf "- data layer at most 1.5x direct SQLite per statement: %.2fx, %s\n", r, r <= 1.5 ? "met" : "missed" }' >>"$goals"
fi
if [ -s "$goals" ]; then echo "goals:"; sed 's/^/  /' "$goals"; fi
echo "reconcile against the summary run it checks:"; sed 's/^/  /' "$reconciled"
echo "exchanges, and the times through ODBC with each request waiting 0 and $latency_ms ms:"; sed 's/^/  /' "$trips"

if [ "$record" -eq 1 ]; then
  build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$root/$build/CMakeCache.txt" 2>/dev/null || true)
  {
    echo
    echo "## $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)"
    echo
    echo "Build ${build_type:-unknown} ($build), seed $seed, commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown)," \
         "load average at the end $(cut -d' ' -f1-3 /proc/loadavg)."
    echo "Results identical to the reference at every size."
    echo
    cat "$report"
    echo
    cat "$trips"
    echo
    cat "$reconciled"
    echo
    cat "$goals"
  } >>"$root/bench/RESULTS.md"
  echo "recorded in bench/RESULTS.md"
fi
if [ "$keep" -eq 1 ]; then echo "work directory: $work"; fi
