#!/usr/bin/env bash
# Collector benchmarks of the writers and the spool (figures, not pass/fail):
#
#   writers  the engine's own insert rate, the collector's batches (written to
#            files by batch_dump) posted with curl in 1, 2, 4 and 8 streams
#            with the collector's own requests, interleaved with the
#            collector at -writers 1, 2, 4 and 8 storing a spool that an
#            earlier run filled while the engine was away (restart-drain)
#   warm     the collector storing a spool that the same run filled while the
#            engine was away: no batch is looked up before its insert
#   live     loss-free datagrams a second: probe_loadgen into a live collector
#            at rising -pps until rows are dropped or go missing
#   outage   ten minutes of engine outage at 2,000 probes reporting every
#            second, ridden out on the spool and stored under live traffic
#   engine, drain   the two halves of writers alone
#   summary  the medians of the runs recorded in RESULTS
#   all      writers, warm, live and outage (default)
#
# Needs a normal build in build/normal (B= to change, PC= for another
# collector). Servers listen on loopback ports 18170-18199, with their data
# under build/bench-spool. Sizes: PROBES, REPORTS (writers: 2,000 x 600
# reports, 25.2 million rows), WRITERS ("1 2 4 8"), RUNS (3), FILL_PPS,
# FILL_QUEUE, WARM_PPS, LIVE_PPS, LIVE_SECONDS, LIVE_WRITERS, LIVE_SENDERS,
# LIVE_PROBES, LIVE_SPOOL (1: with a spool), OUTAGE_SECONDS (600), OUTAGE_PROBES (2000), OUTAGE_WRITERS,
# BEFORE_SECONDS and AFTER_SECONDS (traffic before the outage and after the
# engine is back, 60 and 120).
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:-all}
B=${B:-build/normal}
PC=${PC:-$B/probecollect/probecollect}
LG=$B/bench/probe_loadgen
BD=$B/bench/batch_dump
for x in "$PC" "$LG" "$BD"; do [ -x "$x" ] || { echo "build first: cmake --build $B ($x)" >&2; exit 1; }; done
top=$(pwd)/build/bench-spool
mkdir -p "$top"

CH_HTTP=18170 CH_TCP=18171 CH_INTER=18172
UDP=18180 MHTTP=127.0.0.1:18181
CH_URL=http://127.0.0.1:$CH_HTTP/
DB=bench
PROBES=${PROBES:-2000}
REPORTS=${REPORTS:-600}
WRITERS=${WRITERS:-"1 2 4 8"}
RUNS=${RUNS:-3}
FILL_PPS=${FILL_PPS:-20000}
# While the engine is away the spill thread wakes at a quarter of -queue, so
# this makes spool blocks of about 5,000 rows, as a real outage of a few
# thousand probes does; the drain joins them into inserts of up to 100,000.
FILL_QUEUE=${FILL_QUEUE:-20000}
# Large enough that every writer's batch is 100,000 rows (queue / (4 x writers)).
DRAIN_QUEUE=${DRAIN_QUEUE:-4000000}
LIVE_PPS=${LIVE_PPS:-"20000 30000 40000 50000 60000 70000 80000"}
LIVE_SECONDS=${LIVE_SECONDS:-30}
LIVE_WRITERS=${LIVE_WRITERS:-"4 8"}
LIVE_SENDERS=${LIVE_SENDERS:-2}
# Each generator binds a socket per probe, up to 8000, from the ephemeral ports.
LIVE_PROBES=${LIVE_PROBES:-6000}
# 1: the live runs with a spool, which takes what memory cannot hold.
LIVE_SPOOL=${LIVE_SPOOL:-0}
OUTAGE_SECONDS=${OUTAGE_SECONDS:-600}
OUTAGE_PROBES=${OUTAGE_PROBES:-2000}
OUTAGE_WRITERS=${OUTAGE_WRITERS:-8}
AFTER_SECONDS=${AFTER_SECONDS:-120}
BEFORE_SECONDS=${BEFORE_SECONDS:-60}
# Where the rates of engine, writers and warm go, one line a run, for the medians.
RESULTS=${RESULTS:-$top/results}
# The warm-drain's collector runs with -queue $DRAIN_QUEUE, so its spill
# thread writes a block every 0.1 s: at this rate about 9,500 rows each.
WARM_PPS=${WARM_PPS:-4500}

pids=()
ch_pid=""
pc_pid=""
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

now() { date +%s.%N; }
q() { curl -sS --data-binary "$1" "$CH_URL"; }
metric() { curl -sS "http://$MHTTP/metrics" | awk -v m="$1" '$1 == m { print $2 }'; }
# The machine's load as each figure is taken: others may be building beside it.
load() { echo "    load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"; }

# The engine with its data under $top/ch; "keep" leaves the data there from before.
ch_start() {
  local d=$top/ch
  if [ "${1:-}" != keep ]; then rm -rf "$d"; fi
  mkdir -p "$d/data" "$d/log" "$d/tmp"
  cat >"$d/config.xml" <<XML
<?xml version="1.0"?>
<yandex>
  <logger><level>warning</level><log>$d/log/server.log</log><errorlog>$d/log/error.log</errorlog><console>0</console></logger>
  <listen_host>127.0.0.1</listen_host><interserver_http_host>127.0.0.1</interserver_http_host>
  <http_port>$CH_HTTP</http_port><tcp_port>$CH_TCP</tcp_port><interserver_http_port>$CH_INTER</interserver_http_port>
  <path>$d/data/</path><tmp_path>$d/tmp/</tmp_path><user_files_path>$d/uf/</user_files_path>
  <format_schema_path>$d/fs/</format_schema_path>
  <users_config>users.xml</users_config><default_profile>default</default_profile><default_database>default</default_database>
  <mark_cache_size>536870912</mark_cache_size><max_concurrent_queries>100</max_concurrent_queries>
  <query_log><database>system</database><table>query_log</table><flush_interval_milliseconds>1000</flush_interval_milliseconds></query_log>
</yandex>
XML
  cat >"$d/users.xml" <<XML
<?xml version="1.0"?>
<yandex><profiles><default><max_memory_usage>8000000000</max_memory_usage><log_queries>1</log_queries></default></profiles>
<users><default><password></password><networks><ip>127.0.0.1</ip></networks><profile>default</profile><quota>default</quota></default></users>
<quotas><default></default></quotas></yandex>
XML
  setpriv --pdeathsig KILL /usr/sbin/clickhouse-server --config-file="$d/config.xml" >>"$d/log/stdout.log" 2>&1 &
  ch_pid=$!
  pids+=("$ch_pid")
  for _ in $(seq 1 240); do
    # Ours must be the one that answers, not one that still holds the port.
    kill -0 "$ch_pid" 2>/dev/null || { echo "the engine did not start (see $d/log)" >&2; exit 1; }
    curl -fsS "${CH_URL}ping" >/dev/null 2>&1 && return 0
    sleep 0.25
  done
  echo "the engine did not start" >&2; exit 1
}

# ch_stop [SIGNAL]: TERM by default. On TERM the engine keeps serving the
# connections it has until they go idle, so an outage under load is a KILL.
ch_stop() {
  [ -n "$ch_pid" ] || return 0
  kill -"${1:-TERM}" "$ch_pid" 2>/dev/null || true
  wait "$ch_pid" 2>/dev/null || true
  ch_pid=""
  # Until the port is free, so that the collector sees the engine as away.
  for _ in $(seq 1 120); do curl -fsS "${CH_URL}ping" >/dev/null 2>&1 || return 0; sleep 0.25; done
}

# A database as a fresh start finds it, its merges from before gone.
reset_db() {
  q "DROP DATABASE IF EXISTS $DB" >/dev/null
  if [ "${1:-}" = schema ]; then
    while IFS= read -r sql; do q "$sql" >/dev/null; done <"$top/batches/schema.sql"
  fi
}

# pc_start LOG ARGS...: the collector on $UDP with metrics on $MHTTP.
pc_start() {
  local log=$1; shift
  "$PC" -port $UDP -http $MHTTP "$@" 2>"$log" &
  pc_pid=$!
  pids+=("$pc_pid")
  for _ in $(seq 1 120); do curl -fsS "http://$MHTTP/metrics" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "the collector did not start (see $log)" >&2; exit 1
}

pc_stop() {
  [ -n "$pc_pid" ] || return 0
  kill -TERM "$pc_pid" 2>/dev/null || true
  wait "$pc_pid" 2>/dev/null || true
  pc_pid=""
}

stored_rows() { q "SELECT (SELECT count() FROM $DB.reports) + (SELECT count() FROM $DB.records)"; }

# CPU seconds (user + system) of each thread of a process: "tid seconds" lines.
thread_cpu() {
  local hz; hz=$(getconf CLK_TCK)
  for t in /proc/"$1"/task/*; do
    awk -v hz="$hz" -v t="${t##*/}" '{ sub(/^.*\) /, ""); print t, ($12 + $13) / hz }' "$t/stat" 2>/dev/null || true
  done | sort
}
proc_cpu() {
  local hz; hz=$(getconf CLK_TCK)
  awk -v hz="$hz" '{ sub(/^.*\) /, ""); print ($12 + $13) / hz }' "/proc/$1/stat" 2>/dev/null || echo 0
}

dump_batches() {
  local d=$top/batches
  # Made again when the sizes or batch_dump change.
  local tag; tag="$PROBES $REPORTS $(stat -c %Y "$BD")"
  if [ ! -f "$d/done" ] || [ "$(cat "$d/done")" != "$tag" ]; then
    rm -rf "$d"
    "$BD" -probes "$PROBES" -reports "$REPORTS" -database $DB "$d"
    echo "$tag" >"$d/done"
  fi
}

# The engine's own rate: the batches posted in P streams, batch i to stream i mod P,
# each stream one curl on one kept-alive connection sending its parts in order.
engine_run() {
  local p=$1 d=$top/batches rows t0 t1 got i
  reset_db schema
  rm -f "$top"/stream.*
  awk -v p="$p" -v d="$d" -v base="$CH_URL" -v out="$top/stream." '
    FILENAME ~ /list$/ {
      s = $1 % p; f = out s
      u = ($2 == "reports") ? ru : cu
      if (seen[s]++) print "next" >> f
      printf "url = \"%s%s\"\nheader = \"Content-Type: application/octet-stream\"\nheader = \"Expect:\"\ndata-binary = \"@%s/%s\"\noutput = \"/dev/null\"\nfail\nsilent\nshow-error\n", base, u, d, $5 >> f
      next
    }
    FILENAME ~ /reports.url$/ { ru = $0 }
    FILENAME ~ /records.url$/ { cu = $0 }
  ' "$d/reports.url" "$d/records.url" "$d/list"
  rows=$(awk '{ s += $3 } END { print s }' "$d/list")
  local cp0 cp1
  cp0=$(proc_cpu "$ch_pid")
  local since; since=$(date +%s)
  t0=$(now)
  local cur=()
  for ((i = 0; i < p; i++)); do
    curl --config "$top/stream.$i" &
    cur+=($!)
  done
  for c in "${cur[@]}"; do wait "$c"; done
  t1=$(now)
  cp1=$(proc_cpu "$ch_pid")
  got=$(stored_rows)
  awk -v p="$p" -v r="$rows" -v g="$got" -v t0="$t0" -v t1="$t1" -v c0="$cp0" -v c1="$cp1" -v res="$RESULTS" 'BEGIN {
    s = t1 - t0
    printf "engine streams %d: %d rows in %.2f s, %.0f rows/s; stored %d; engine CPU %.1f cores\n", p, r, s, r / s, g, (c1 - c0) / s
    printf "engine %d %.0f\n", p, r / s >> res }'
  load
  query_log_summary "$since" curl
}

engine() {
  echo "== engine: $PROBES probes x $REPORTS reports, the collector's batches posted with curl"
  dump_batches
  ch_start
  local run p
  for run in $(seq 1 "$RUNS"); do
    for p in $WRITERS; do engine_run "$p"; done
  done
  ch_stop
}

# A spool filled by a collector while the engine is away, kept as it was
# left by SIGTERM, for every drain to start from.
fill_spool() {
  local s=$top/spool-full
  if [ -f "$s.done" ] && [ "$(cat "$s.done")" = "$PROBES $REPORTS $FILL_PPS $FILL_QUEUE" ]; then return 0; fi
  rm -rf "$s" "$s.done"
  ch_stop
  local start=$(( $(date +%s) / 86400 * 86400 + 3600 ))
  pc_start "$top/collector-fill.log" -clickhouse "$CH_URL" -database $DB -spool "$s" -queue "$FILL_QUEUE"
  "$LG" -to 127.0.0.1:$UDP -probes "$PROBES" -reports "$REPORTS" -rate 0 -pps "$FILL_PPS" -start "$start" | tee "$top/loadgen-fill.log"
  sleep 1
  echo "fill: datagrams $(metric probecollect_datagrams_total), socket drops $(metric probecollect_socket_drops_total), rows dropped $(metric probecollect_rows_dropped_total), spool rows $(metric probecollect_spool_rows), spool bytes $(metric probecollect_spool_bytes)"
  pc_stop
  tail -2 "$top/collector-fill.log"
  echo "$PROBES $REPORTS $FILL_PPS $FILL_QUEUE" >"$s.done"
}

# drain_watch LABEL WRITERS: polls /metrics until the spool is empty and
# prints the rate from the first stored rows to the last.
drain_watch() {
  local label=$1 n=$2 t0=$3 log=$top/drain.samples
  : >"$log"
  local tc0 cc0
  tc0=$(proc_cpu "$pc_pid"); cc0=$(proc_cpu "$ch_pid")
  for _ in $(seq 1 6000); do
    local t m
    t=$(now)
    m=$(curl -sS "http://$MHTTP/metrics")
    echo "$t $(echo "$m" | awk '$1 == "probecollect_rows_inserted_total" { a = $2 } $1 == "probecollect_spool_rows" { b = $2 } $1 == "probecollect_insert_duration_seconds_count" { c = $2 } END { print a, b, c }')" >>"$log"
    if [ "$(tail -1 "$log" | awk '{ print $3 }')" = 0 ]; then break; fi
    sleep 0.1
  done
  local tc1 cc1
  tc1=$(proc_cpu "$pc_pid"); cc1=$(proc_cpu "$ch_pid")
  awk -v label="$label" -v n="$n" -v t0="$t0" -v pcc="$tc0 $tc1" -v chc="$cc0 $cc1" -v res="$RESULTS" '
    NR == 1 { rows0 = $2 + $3 }
    $2 > 0 && tf == "" { tf = $1; rf = $2 }
    { tl = $1; rl = $2; ins = $4 }
    END {
      split(pcc, a, " "); split(chc, b, " ")
      s = tl - tf; w = tl - t0
      printf "%s writers %d: %d rows, %.0f rows/s from the first stored to the last (%.2f s), %.0f rows/s from the start (%.2f s); %d inserts, %.0f rows each; collector CPU %.2f cores, engine %.2f\n",
        label, n, rl, (rl - rf) / s, s, rl / w, w, ins, rl / ins, (a[2] - a[1]) / w, (b[2] - b[1]) / w
      printf "%s %d %.0f %.0f\n", label, n, (rl - rf) / s, rl / w >> res }' "$log"
  load
}

# Where the time of the inserts went, from the engine's query log: the
# queries of one client (user agent) since a time, by kind.
query_log_summary() {
  sleep 1
  q "SYSTEM FLUSH LOGS" >/dev/null
  q "SELECT multiIf(query LIKE 'INSERT INTO $DB.records %', 'insert records', query LIKE 'INSERT INTO $DB.reports %', 'insert reports', query LIKE 'SELECT batch, count()%', 'stored-check', 'other') AS k, count(), round(sum(query_duration_ms) / 1000, 2), round(avg(query_duration_ms)), round(quantile(0.99)(query_duration_ms)) FROM system.query_log WHERE type = 2 AND event_time >= toDateTime($1) AND http_user_agent LIKE '$2%' AND (query LIKE 'INSERT INTO $DB.%' OR query LIKE 'SELECT batch, count()%') GROUP BY k ORDER BY k FORMAT TSV" |
    awk -F'\t' '{ printf "    %-15s %6d queries, %8.2f s in the engine, mean %4d ms, p99 %5d ms\n", $1, $2, $3, $4, $5 }'
}

drain_restart() {
  local n=$1 s=$top/spool-run t0 since
  reset_db
  rm -rf "$s"; cp -a "$top/spool-full" "$s"
  since=$(date +%s)
  t0=$(now)
  pc_start "$top/collector-drain.log" -clickhouse "$CH_URL" -database $DB -spool "$s" -queue "$DRAIN_QUEUE" -writers "$n"
  drain_watch restart-drain "$n" "$t0"
  pc_stop
  echo "    stored in the engine: $(stored_rows); $(grep -c 'sending it again\|failed' "$top/collector-drain.log" || true) failure lines"
  query_log_summary "$since" cpp-httplib
}

# The same collector fills the spool while the engine is away and drains it
# once the engine is back: no batch is asked about before its insert.
drain_warm() {
  local n=$1 s=$top/spool-warm t0 since
  local start=$(( $(date +%s) / 86400 * 86400 + 3600 ))
  ch_stop
  rm -rf "$s"
  pc_start "$top/collector-warm.log" -clickhouse "$CH_URL" -database $DB -spool "$s" -queue "$FILL_QUEUE" -writers "$n"
  "$LG" -to 127.0.0.1:$UDP -probes "$PROBES" -reports "$REPORTS" -rate 0 -pps "$FILL_PPS" -start "$start" >"$top/loadgen-warm.log"
  sleep 1
  echo "    filled: $(metric probecollect_spool_rows) rows in the spool, $(metric probecollect_rows_dropped_total) dropped, $(metric probecollect_socket_drops_total) socket drops"
  # A fresh engine, so that the collector makes the schema when it finds it.
  ch_start
  since=$(date +%s)
  t0=$(now)
  drain_watch warm-drain "$n" "$t0"
  pc_stop
  echo "    stored in the engine: $(stored_rows)"
  query_log_summary "$since" cpp-httplib
}

drain() {
  echo "== drain: a spool of $PROBES probes x $REPORTS reports, filled at $FILL_PPS datagrams a second with -queue $FILL_QUEUE"
  fill_spool
  ls -l "$top/spool-full" | tail -n +2 | awk '{ s += $5 } END { printf "spool files: %d bytes\n", s }'
  ch_start
  local run n
  for run in $(seq 1 "$RUNS"); do
    for n in $WRITERS; do drain_restart "$n"; done
  done
  if [ "${WARM:-1}" = 1 ]; then
    for n in $WRITERS; do drain_warm "$n"; done
  fi
  ch_stop
}

# Threads of the collector by their names: main, the writers (pc-write-N),
# the spill thread (pc-spill), the receiver's three (pc-read, pc-check,
# pc-take), and the HTTP server's and any others together. CPU of each over
# an interval, as shares of one core.
thread_names() {
  local t
  for t in $(ls /proc/"$1"/task | sort -n); do
    if [ "$t" = "$1" ]; then echo "$t main"; continue; fi
    case $(cat /proc/"$1"/task/"$t"/comm 2>/dev/null) in
      pc-write-*) echo "$t writer" ;;
      pc-spill) echo "$t spill" ;;
      pc-read) echo "$t read" ;;
      pc-check) echo "$t check" ;;
      pc-take) echo "$t take" ;;
      *) echo "$t http" ;;
    esac
  done
}

# live_step WRITERS PPS: one run of LIVE_SECONDS at PPS datagrams a second from
# LIVE_SENDERS generators into a fresh collector; prints what arrived, what
# was stored, and where the CPU went.
live_step() {
  local w=$1 pps=$2 senders=$LIVE_SENDERS i
  reset_db
  local spool_args=()
  if [ "$LIVE_SPOOL" = 1 ]; then rm -rf "$top/spool-live"; spool_args=(-spool "$top/spool-live"); fi
  pc_start "$top/collector-live.log" -clickhouse "$CH_URL" -database $DB -writers "$w" "${spool_args[@]}"
  for _ in $(seq 1 100); do grep -q "storing in" "$top/collector-live.log" && break; sleep 0.1; done
  local probes=$((LIVE_PROBES / senders)) per=$((pps / senders))
  local reports=$(( (LIVE_SECONDS * per + probes - 1) / probes ))
  local start=$(( $(date +%s) / 86400 * 86400 + 3600 ))
  thread_names "$pc_pid" | sort >"$top/threads"
  thread_cpu "$pc_pid" >"$top/tcpu0"
  local c0 t0 t1 lgp=()
  c0=$(proc_cpu "$ch_pid")
  t0=$(now)
  for ((i = 0; i < senders; i++)); do
    /usr/bin/time -f "%U %S" -o "$top/lg-time.$i" "$LG" -to 127.0.0.1:$UDP -probes "$probes" -reports "$reports" -rate 0 -pps "$per" -start "$start" -seed $((i + 1)) >"$top/lg-out.$i" 2>&1 &
    lgp+=($!)
  done
  # What top -H shows halfway through.
  sleep $((LIVE_SECONDS / 2))
  top -H -b -n 2 -d 1 -p "$pc_pid" | awk '/^top -/ { n++ } n == 2' | head -20 >"$top/top-live-$w-$pps.txt" || true
  for p in "${lgp[@]}"; do wait "$p" || true; done
  t1=$(now)
  thread_cpu "$pc_pid" >"$top/tcpu1"
  local c1; c1=$(proc_cpu "$ch_pid")
  local sent=0 took
  for ((i = 0; i < senders; i++)); do
    grep -q "datagrams sent" "$top/lg-out.$i" || { echo "generator $i failed:"; cat "$top/lg-out.$i"; pc_stop; return 0; }
    sent=$((sent + $(awk '{ print $4 }' "$top/lg-out.$i")))
  done
  took=$(echo "$t1 - $t0" | bc)
  # Until every row is stored, or nothing more comes for 10 s.
  local want=$((sent * 21)) got=0 last=-1 still=0 t2
  for _ in $(seq 1 600); do
    got=$(stored_rows)
    [ "$got" -ge "$want" ] && break
    if [ "$got" = "$last" ]; then still=$((still + 1)); [ $still -ge 20 ] && break; else still=0; fi
    last=$got
    sleep 0.5
  done
  t2=$(now)
  local sd rd dg
  sd=$(metric probecollect_socket_drops_total); rd=$(metric probecollect_rows_dropped_total); dg=$(metric probecollect_datagrams_total)
  echo "    collector resident at most $(awk '/^VmHWM/ { print $2, $3 }' /proc/"$pc_pid"/status)"
  if [ "$LIVE_SPOOL" = 1 ]; then
    echo "    spooled $(metric probecollect_spool_rows_written_total) rows, refused $(metric probecollect_spool_rows_refused_total), left $(metric probecollect_spool_rows)"
  fi
  pc_stop
  local verdict=lossless
  if [ "$sd" != 0 ] || [ "$rd" != 0 ] || [ "$got" != "$want" ]; then verdict=LOSS; fi
  awk -v w="$w" -v pps="$pps" -v sent="$sent" -v took="$took" -v dg="$dg" -v sd="$sd" -v rd="$rd" -v want="$want" -v got="$got" -v after="$(echo "$t2 - $t1" | bc)" -v v="$verdict" -v res="$top/live-results" 'BEGIN {
    printf "live writers %d asked %d/s: sent %d in %.1f s (%.0f/s), received %d, socket drops %d, rows dropped %d, stored %d of %d (%.1f s after the last sent): %s\n", w, pps, sent, took, sent / took, dg, sd, rd, got, want, after, v
    printf "%d %d %.0f %d %d %d %d %s\n", w, pps, sent / took, sd, rd, got, want, v >> res }'
  load
  # CPU over the sending time, by thread, and the engine's and generators' own.
  join "$top/tcpu0" "$top/tcpu1" | join - "$top/threads" | awk -v s="$took" '
    { c = ($3 - $2) / s; by[$4] += c; if ($4 == "writer") { wsum += c; if (c > wmax) wmax = c } }
    END {
      printf "    collector CPU (share of one core): receiver pc-read %.0f%%, pc-check %.0f%%, pc-take %.0f%%; writers %.0f%% together (busiest %.0f%%), spill %.0f%%, main+http %.0f%%\n", 100 * by["read"], 100 * by["check"], 100 * by["take"], 100 * wsum, 100 * wmax, 100 * by["spill"], 100 * (by["main"] + by["http"]) }'
  local lgc=0
  for ((i = 0; i < senders; i++)); do lgc=$(awk -v a="$lgc" '{ print a + $1 + $2 }' "$top/lg-time.$i"); done
  awk -v e="$(echo "$c1 - $c0" | bc)" -v g="$lgc" -v s="$took" -v n="$senders" 'BEGIN {
    printf "    engine CPU %.1f cores; generators %.0f%% of a core each (%d of them)\n", e / s, 100 * g / s / n, n }'
}

live() {
  echo "== live: $LIVE_PROBES probes from $LIVE_SENDERS generators, $LIVE_SECONDS s at each rate, $([ "$LIVE_SPOOL" = 1 ] && echo "a spool" || echo "no spool"), default -queue"
  ch_start
  local w pps
  for w in $LIVE_WRITERS; do
    for pps in $LIVE_PPS; do live_step "$w" "$pps"; done
  done
  ch_stop
}

# Distinct (probe, seq, rank) of the records, counted in eight slices of the
# probes so that the engine's memory limit holds for a long outage's rows.
distinct_records() {
  local i n=0
  for i in 0 1 2 3 4 5 6 7; do
    n=$((n + $(q "SELECT uniqExact(probe, seq, rank) FROM $DB.records WHERE cityHash64(probe) % 8 = $i")))
  done
  echo $n
}

# Ten minutes without the engine at OUTAGE_PROBES probes reporting every
# second, on the spool; then the engine is back and the live traffic goes on.
outage() {
  local s=$top/spool-outage w=$OUTAGE_WRITERS before=$BEFORE_SECONDS
  echo "== outage: $OUTAGE_PROBES probes at one report a second; the engine stopped for $OUTAGE_SECONDS s after ${before} s, traffic for $AFTER_SECONDS s after its return; -writers $w"
  rm -rf "$s"
  ch_start
  pc_start "$top/collector-outage.log" -clickhouse "$CH_URL" -database $DB -writers "$w" -spool "$s"
  for _ in $(seq 1 100); do grep -q "storing in" "$top/collector-outage.log" && break; sleep 0.1; done
  local reports=$((before + OUTAGE_SECONDS + AFTER_SECONDS))
  "$LG" -to 127.0.0.1:$UDP -probes "$OUTAGE_PROBES" -reports "$reports" -rate 1 >"$top/lg-outage.out" &
  local lg=$!
  pids+=("$lg")
  local tstart; tstart=$(now)
  # A timeline, once a second: stored rows, spool rows and bytes, rows in memory, engine up.
  (while kill -0 "$lg" 2>/dev/null; do
     echo "$(now) $(curl -sS "http://$MHTTP/metrics" 2>/dev/null | awk '$1 == "probecollect_rows_inserted_total" { a = $2 } $1 == "probecollect_spool_rows" { b = $2 } $1 == "probecollect_spool_bytes" { c = $2 } $1 == "probecollect_queue_rows" { d = $2 } $1 == "probecollect_engine_up" { e = $2 } END { print a, b, c, d, e }')"
     sleep 1
   done) >"$top/outage.timeline" &
  pids+=($!)
  sleep "$before"
  echo "before the outage: stored $(stored_rows), spool rows $(metric probecollect_spool_rows)"
  ch_stop KILL
  local tdown; tdown=$(now)
  sleep "$OUTAGE_SECONDS"
  local sb sr du
  sb=$(metric probecollect_spool_bytes); sr=$(metric probecollect_spool_rows); du=$(du -sb "$s" | awk '{ print $1 }')
  echo "end of the outage ($(echo "$(now) - $tdown" | bc) s): spool $sb bytes in its files ($du in the directory), $sr rows, $(echo "scale=2; $sb / ($sr + ($sr == 0))" | bc) bytes a row; rows dropped $(metric probecollect_rows_dropped_total), socket drops $(metric probecollect_socket_drops_total), refused by the spool $(metric probecollect_spool_rows_refused_total)"
  load
  ch_start keep
  local tup; tup=$(now)
  local log=$top/outage.samples
  : >"$log"
  for _ in $(seq 1 6000); do
    echo "$(now) $(curl -sS "http://$MHTTP/metrics" | awk '$1 == "probecollect_rows_inserted_total" { a = $2 } $1 == "probecollect_spool_rows" { b = $2 } $1 == "probecollect_queue_rows" { c = $2 } END { print a, b, c }')" >>"$log"
    [ "$(tail -1 "$log" | awk '{ print $3 }')" = 0 ] && break
    sleep 0.2
  done
  awk -v tup="$tup" -v sr="$sr" '
    NR == 1 { r0 = $2; s0 = $3 }
    $2 > r0 && tf == "" { tf = $1 }
    { tl = $1; rl = $2; sl = $3 }
    END {
      printf "drain: spool empty %.1f s after the engine answered (%.1f s after the first rows stored); %d rows stored meanwhile, %.0f a second; the spool went from %d rows to 0, %.0f a second, while the live traffic went on\n",
        tl - tup, tl - tf, rl - r0, (rl - r0) / (tl - tup), s0, s0 / (tl - tup) }' "$log"
  load
  wait "$lg" || true
  cat "$top/lg-outage.out"
  local sent want; sent=$(awk '{ print $4 }' "$top/lg-outage.out"); want=$((sent * 21))
  for _ in $(seq 1 120); do [ "$(stored_rows)" -ge "$want" ] && break; sleep 0.5; done
  echo "sent $sent reports = $want rows; stored: reports $(q "SELECT count() FROM $DB.reports") of $sent, distinct (probe, seq) $(q "SELECT uniqExact(probe, seq) FROM $DB.reports"); records $(q "SELECT count() FROM $DB.records") of $((sent * 20)), distinct (probe, seq, rank) $(distinct_records)"
  echo "collector: socket drops $(metric probecollect_socket_drops_total), rows dropped $(metric probecollect_rows_dropped_total), insert errors $(metric probecollect_insert_errors_total), retries found stored $(metric probecollect_retries_found_stored_total), spool corrupt $(metric probecollect_spool_corrupt_total), refused $(metric probecollect_spool_rows_refused_total)"
  echo "events: $(q "SELECT kind, sum(count) FROM $DB.events GROUP BY kind FORMAT CSV" | tr '\n' ' ')"
  echo "collector resident at most $(awk '/^VmHWM/ { print $2, $3 }' /proc/"$pc_pid"/status), at the end $(awk '/^VmRSS/ { print $2, $3 }' /proc/"$pc_pid"/status)"
  pc_stop
  ch_stop
}

# Medians of the runs so far, and the collector's rate over the engine's.
summary() {
  echo "== medians ($RESULTS)"
  awk '
    { k = $1 " " $2; v[k, ++n[k]] = $3; if ($1 != "engine") w[k, n[k]] = $4; kinds[$1] = 1; ns[$2] = 1 }
    function med(k, a,   i, j, t, m, x) {
      m = n[k]; for (i = 1; i <= m; i++) x[i] = (a == "v") ? v[k, i] : w[k, i]
      for (i = 1; i <= m; i++) for (j = i + 1; j <= m; j++) if (x[j] < x[i]) { t = x[i]; x[i] = x[j]; x[j] = t }
      return (m % 2) ? x[(m + 1) / 2] : (x[m / 2] + x[m / 2 + 1]) / 2
    }
    END {
      for (nn in ns) {
        e = ("engine " nn) in n ? med("engine " nn, "v") : 0
        line = sprintf("N=%s: engine %.0f rows/s", nn, e)
        for (kd in kinds) if (kd != "engine" && ((kd " " nn) in n)) {
          c = med(kd " " nn, "v"); c2 = med(kd " " nn, "w")
          line = line sprintf("; %s %.0f rows/s (%.0f from the start)", kd, c, c2)
          if (e > 0) line = line sprintf(", %.0f%% (%.0f%%) of the engine", 100 * c / e, 100 * c2 / e)
        }
        print line " [" n["engine " nn] + 0 " engine runs]"
      }
    }' "$RESULTS" | sort -t= -k2 -n
}

# Engine and collector interleaved, RUNS rounds.
writers() {
  echo "== writers: $PROBES probes x $REPORTS reports; the engine's rate and the collector's restart-drain, interleaved"
  dump_batches
  fill_spool
  ch_start
  local run n
  for run in $(seq 1 "$RUNS"); do
    for n in $WRITERS; do
      engine_run "$n"
      drain_restart "$n"
    done
  done
  ch_stop
  summary
}

warm() {
  echo "== warm-drain: filled at $WARM_PPS datagrams a second by the collector that drains it"
  local n
  for n in $WRITERS; do FILL_PPS=$WARM_PPS FILL_QUEUE=$DRAIN_QUEUE drain_warm "$n"; done
  ch_stop
  summary
}

case $what in
  engine) engine; summary ;;
  drain) drain; summary ;;
  writers) writers ;;
  warm) warm ;;
  live) live ;;
  outage) outage ;;
  summary) summary ;;
  all) writers; warm; live; outage ;;
  *) echo "usage: bench/spool_bench.sh [writers|warm|engine|drain|live|outage|summary|all]" >&2; exit 1 ;;
esac
