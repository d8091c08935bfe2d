#!/usr/bin/env bash
# Fleet benchmark (figures, not pass/fail): 20,000 simulated probes split over
# two collectors on one engine, each probe one report a second; while they
# report, the fleet's answer times from both collectors (every probe, half of
# them from the engine), the page in headless chromium, a collector restarted
# under load, and what the engine's roll-ups of the newest reports cost the
# inserts.
#
#   bench/fleet_bench.sh [fleet|inserts|all]   (default all)
#
# Needs a normal build in build/normal. Loopback ports 18450-18459; the
# engine's data under build/bench-fleet.
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:-all}
B=${BUILD:-build/normal}
PC=$B/probecollect/probecollect
LG=$B/bench/probe_loadgen
PL=$B/bench/web_pageload
for x in "$PC" "$LG" "$PL"; do [ -x "$x" ] || { echo "build first: cmake --build $B ($x)" >&2; exit 1; }; done
top=$(pwd)/build/bench-fleet
PROBES=${PROBES:-20000}        # split evenly over the two collectors
SECONDS_RUN=${SECONDS_RUN:-120}
WARM=${WARM:-40}               # seconds of reports before the first figure
RUNS=${RUNS:-20}
CH=18450
A_UDP=18453 A_HTTP=18454 B_UDP=18456 B_HTTP=18457

pids=()
cleanup() { for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

q() { curl -sS --data-binary "$1" "http://127.0.0.1:$CH/"; }
metric() { curl -sS "http://127.0.0.1:$1/metrics" | awk -v m="$2" '$1 == m { print $2 }'; }

ch_start() {
  local d=$top/ch
  rm -rf "$d"; mkdir -p "$d/data" "$d/log" "$d/tmp"
  cat >"$d/config.xml" <<XML
<?xml version="1.0"?>
<yandex>
  <logger><level>warning</level><log>$d/log/server.log</log><errorlog>$d/log/error.log</errorlog><console>0</console></logger>
  <listen_host>127.0.0.1</listen_host><interserver_http_host>127.0.0.1</interserver_http_host>
  <http_port>$CH</http_port><tcp_port>$((CH + 1))</tcp_port><interserver_http_port>$((CH + 2))</interserver_http_port>
  <path>$d/data/</path><tmp_path>$d/tmp/</tmp_path><user_files_path>$d/uf/</user_files_path>
  <format_schema_path>$d/fs/</format_schema_path>
  <users_config>users.xml</users_config><default_profile>default</default_profile><default_database>default</default_database>
  <mark_cache_size>536870912</mark_cache_size><max_concurrent_queries>100</max_concurrent_queries>
</yandex>
XML
  cat >"$d/users.xml" <<XML
<?xml version="1.0"?>
<yandex><profiles><default><max_memory_usage>8000000000</max_memory_usage></default></profiles>
<users><default><password></password><networks><ip>127.0.0.1</ip></networks><profile>default</profile><quota>default</quota></default></users>
<quotas><default></default></quotas></yandex>
XML
  setpriv --pdeathsig KILL /usr/sbin/clickhouse-server --config-file="$d/config.xml" >"$d/log/stdout.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 120); do curl -fsS "http://127.0.0.1:$CH/ping" >/dev/null 2>&1 && return 0; sleep 0.5; done
  echo "clickhouse did not start" >&2; exit 1
}

# collector NAME UDP HTTP DB: started, its pid in $cpid once its schema is made.
collector() {
  "$PC" -port "$2" -http "127.0.0.1:$3" -clickhouse "http://127.0.0.1:$CH/" -database "$4" 2>"$top/collector-$1.log" &
  cpid=$!; pids+=($cpid)
  for _ in $(seq 1 120); do grep -q "storing in" "$top/collector-$1.log" && return 0; sleep 0.25; done
  echo "collector $1 did not start" >&2; exit 1
}

# Median and largest of RUNS answer times of one GET, in milliseconds, with
# the median time of the engine's answer the collector gave (store_took: its
# two questions, asked behind the cache, read and parsed).
timed() {
  local name=$1 url=$2 t=() took=()
  curl -s -o "$top/answer.json" "$url"
  for _ in $(seq 1 "$RUNS"); do
    t+=("$(curl -s -o "$top/answer.json" -w '%{time_total}' "$url")")
    took+=("$(jq -r '.store_took // empty' "$top/answer.json")")
    sleep 0.3
  done
  local eng; eng=$(printf '%s\n' "${took[@]}" | awk 'NF' | sort -n | awk '{v[NR]=$1*1000} END {if (NR) printf "%.1f", v[int((NR+1)/2)]; else printf "-"}')
  printf '%s\n' "${t[@]}" | sort -n | awk -v n="$name" -v b="$(wc -c <"$top/answer.json")" -v e="$eng" \
    -v j="$(jq -c '{total, live, stored, silent, shown: (.probes | length)}' "$top/answer.json")" \
    '{v[NR]=$1*1000} END {printf "api  %-36s median %7.1f ms  max %7.1f ms  engine %s ms  (%d bytes) %s\n", n, v[int((NR+1)/2)], v[NR], e, b, j}'
}

# load SECONDS: half the probes to each collector, one report a second each.
load() {
  "$LG" -to 127.0.0.1:$A_UDP -probes $((PROBES / 2)) -reports "$1" -rate 1 -seed 1 >"$top/loadgen-a.log" 2>&1 &
  la=$!; pids+=($la)
  "$LG" -to 127.0.0.1:$B_UDP -probes $((PROBES / 2)) -reports "$1" -rate 1 -seed 2 >"$top/loadgen-b.log" 2>&1 &
  lb=$!; pids+=($lb)
}

fleet() {
  echo "== fleet: $PROBES probes, half to each of two collectors, one report a second each"
  collector a $A_UDP $A_HTTP fleet; local pa=$cpid
  collector b $B_UDP $B_HTTP fleet
  load "$SECONDS_RUN"
  sleep "$WARM"
  echo "after $WARM s of reports: $(q "SELECT count() FROM fleet.reports") reports stored;" \
    "roll-up rows $(q "SELECT count() FROM fleet.latest_reports") (latest_reports, $(q "SELECT count() FROM system.parts WHERE active AND database = 'fleet' AND table = 'latest_reports'") parts)," \
    "$(q "SELECT count() FROM fleet.latest_records") (latest_records, $(q "SELECT count() FROM system.parts WHERE active AND database = 'fleet' AND table = 'latest_records'") parts)"
  timed "probes, all $PROBES, from A" "http://127.0.0.1:$A_HTTP/api/probes?limit=$PROBES"
  timed "probes, all $PROBES, from B" "http://127.0.0.1:$B_HTTP/api/probes?limit=$PROBES"
  timed "probes, the page's question (5,000)" "http://127.0.0.1:$A_HTTP/api/probes"
  local other; other=$(curl -s "http://127.0.0.1:$A_HTTP/api/probes?limit=$PROBES" | jq -r '[.probes[] | select(.source == "store")][0].probe')
  timed "probe, one from the engine" "http://127.0.0.1:$A_HTTP/api/probe?probe=$other"
  "$PL" "http://127.0.0.1:$A_HTTP/" "$other" 5
  # Restarted while the probes report: how long until it lists all of them.
  kill -TERM "$pa"; wait "$pa" 2>/dev/null || true
  local t0 t1 n=0
  t0=$(date +%s.%N)
  collector a $A_UDP $A_HTTP fleet
  while :; do
    n=$(curl -s "http://127.0.0.1:$A_HTTP/api/probes?limit=1" | jq -r '.total // 0' 2>/dev/null || echo 0)
    [ "$n" -ge "$PROBES" ] && break
    [ "$(echo "$(date +%s.%N) - $t0 > 60" | bc)" = 1 ] && break
    sleep 0.05
  done
  t1=$(date +%s.%N)
  echo "restart: collector A listed $n probes $(echo "$t1 - $t0" | bc) s after it was started again" \
    "($(curl -s "http://127.0.0.1:$A_HTTP/api/probes?limit=1" | jq -c '{live, stored}'))"
  wait "$la" "$lb" 2>/dev/null || true
  cat "$top/loadgen-a.log" "$top/loadgen-b.log"
  echo "socket drops A $(metric $A_HTTP probecollect_socket_drops_total), B $(metric $B_HTTP probecollect_socket_drops_total)"
}

# The same load into one collector with and without the views that keep the
# newest reports (dropped after the collector made them): the inserts' times.
inserts() {
  for views in with without; do
    local db="ins_$views" udp=18458 http=18459
    # Each run starts on an engine with no merge going on, so that what an
    # earlier run left to merge does not count against it.
    for _ in $(seq 1 240); do [ "$(q "SELECT count() FROM system.merges")" = 0 ] && break; sleep 0.5; done
    collector "ins-$views" $udp $http "$db"
    local pc=$cpid
    if [ "$views" = without ]; then
      q "DROP TABLE $db.latest_reports_mv"; q "DROP TABLE $db.latest_records_mv"
    fi
    "$LG" -to 127.0.0.1:$udp -probes "$PROBES" -reports 60 -rate 1 >"$top/loadgen-ins.log" 2>&1
    for _ in $(seq 1 240); do
      [ "$(q "SELECT count() FROM $db.records")" = "$((PROBES * 60 * 20))" ] && break
      sleep 0.5
    done
    local n sum
    n=$(metric $http probecollect_insert_duration_seconds_count); sum=$(metric $http probecollect_insert_duration_seconds_sum)
    echo "inserts $views the views: $n inserts, mean $(echo "scale=1; 1000 * $sum / $n" | bc) ms;" \
      "reports stored $(q "SELECT count() FROM $db.reports") of $((PROBES * 60)), rows dropped $(metric $http probecollect_rows_dropped_total)"
    kill -TERM "$pc"; wait "$pc" 2>/dev/null || true
  done
}

mkdir -p "$top"
ch_start
if [ "$what" = fleet ] || [ "$what" = all ]; then fleet; fi
if [ "$what" = inserts ] || [ "$what" = all ]; then inserts; fi
