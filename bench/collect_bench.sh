#!/usr/bin/env bash
# Collector benchmarks (figures, not pass/fail): simulated probes into a
# local engine and into a two-shard cluster, then an hour of reports loaded
# as fast as it goes and the top-ten questions timed on the roll-up.
#
#   bench/collect_bench.sh [steady|cluster|hour|all]   (default all)
#
# Needs a normal build in build/normal. Servers run on loopback ports
# 18150-18165 and 18210, with their data under build/bench-collect.
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:-all}
B=build/normal
PC=$B/probecollect/probecollect
LG=$B/bench/probe_loadgen
[ -x "$PC" ] && [ -x "$LG" ] || { echo "build first: cmake --build $B" >&2; exit 1; }
top=$(pwd)/build/bench-collect
PROBES=${PROBES:-20000}
SECONDS_RUN=${SECONDS_RUN:-60}
HOUR_PROBES=${HOUR_PROBES:-2000}
HOUR_PPS=${HOUR_PPS:-40000}

pids=()
cleanup() { for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

q() { curl -sS --data-binary "$2" "http://127.0.0.1:$1/"; }

# ch_start NAME HTTP TCP INTER [SHARD REPLICA]
ch_start() {
  local name=$1 http=$2 tcp=$3 inter=$4 shard=${5:-} replica=${6:-} d=$top/$1
  rm -rf "$d"; mkdir -p "$d/data" "$d/log" "$d/tmp"
  local extra=""
  if [ -n "$shard" ]; then
    extra="<remote_servers><two_shards>
      <shard><internal_replication>true</internal_replication><replica><host>127.0.0.1</host><port>18161</port></replica></shard>
      <shard><internal_replication>true</internal_replication><replica><host>127.0.0.1</host><port>18164</port></replica></shard>
    </two_shards></remote_servers>
    <zookeeper><node><host>127.0.0.1</host><port>18210</port></node></zookeeper>
    <distributed_ddl><path>/clickhouse/task_queue/ddl</path></distributed_ddl>
    <macros><shard>$shard</shard><replica>$replica</replica></macros>"
  fi
  cat >"$d/config.xml" <<XML
<?xml version="1.0"?>
<yandex>
  <logger><level>warning</level><log>$d/log/server.log</log><errorlog>$d/log/error.log</errorlog><console>0</console></logger>
  <listen_host>127.0.0.1</listen_host><interserver_http_host>127.0.0.1</interserver_http_host>
  <http_port>$http</http_port><tcp_port>$tcp</tcp_port><interserver_http_port>$inter</interserver_http_port>
  <path>$d/data/</path><tmp_path>$d/tmp/</tmp_path><user_files_path>$d/uf/</user_files_path>
  <format_schema_path>$d/fs/</format_schema_path>
  <users_config>users.xml</users_config><default_profile>default</default_profile><default_database>default</default_database>
  <mark_cache_size>536870912</mark_cache_size><max_concurrent_queries>100</max_concurrent_queries>
  $extra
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
  for _ in $(seq 1 120); do curl -fsS "http://127.0.0.1:$http/ping" >/dev/null 2>&1 && return 0; sleep 0.5; done
  echo "clickhouse $name did not start" >&2; exit 1
}

zk_start() {
  local d=$top/zk; rm -rf "$d"; mkdir -p "$d/data"
  printf 'tickTime=500\ninitLimit=10\nsyncLimit=5\ndataDir=%s/data\nclientPort=18210\nclientPortAddress=127.0.0.1\nadmin.enableServer=false\n4lw.commands.whitelist=ruok\n' "$d" >"$d/zoo.cfg"
  setpriv --pdeathsig KILL java -Xmx512m -cp /etc/zookeeper/conf:/usr/share/java/zookeeper.jar \
    org.apache.zookeeper.server.quorum.QuorumPeerMain "$d/zoo.cfg" >"$d/zk.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 120); do
    (exec 3<>/dev/tcp/127.0.0.1/18210 && printf ruok >&3 && timeout 1 cat <&3 | grep -q imok) 2>/dev/null && return 0
    sleep 0.5
  done
  echo "zookeeper did not start" >&2; exit 1
}

metric() { curl -sS "http://$1/metrics" | awk -v m="$2" '$1 == m { print $2 }'; }

# Collector CPU (percent of one core) and resident memory, sampled each second into $2.
sample() {
  local pid=$1 out=$2 hz; hz=$(getconf CLK_TCK)
  local prev; prev=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  while kill -0 "$pid" 2>/dev/null; do
    sleep 1
    local now rss
    now=$(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null) || break
    rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status" 2>/dev/null) || break
    echo "$(( (now - prev) * 100 / hz )) $rss" >>"$out"
    prev=$now
  done
}

# Latency quantile from the Prometheus histogram.
quantile() {
  curl -sS "http://$1/metrics" | awk -v q="$2" '
    /^probecollect_insert_duration_seconds_bucket/ { match($1, /le="[^"]+"/); le = substr($1, RSTART + 4, RLENGTH - 5); n++; les[n] = le; c[n] = $2 }
    /^probecollect_insert_duration_seconds_count/ { total = $2 }
    END { for (i = 1; i <= n; i++) if (c[i] >= q * total) { print les[i]; exit } }'
}

# steady NAME ENTRY_HTTP [cluster]
steady() {
  local name=$1 http=$2 cluster=${3:-} db=bench udp=18170 mhttp=127.0.0.1:18171 args=()
  [ -n "$cluster" ] && args=(-cluster "$cluster")
  "$PC" -port $udp -http $mhttp -clickhouse "http://127.0.0.1:$http/" -database $db "${args[@]}" 2>"$top/collector-$name.log" &
  local pc=$!; pids+=($pc)
  for _ in $(seq 1 120); do grep -q "storing in" "$top/collector-$name.log" && break; sleep 0.5; done
  rm -f "$top/sample-$name"
  sample $pc "$top/sample-$name" &
  local t0; t0=$(date +%s.%N)
  "$LG" -to 127.0.0.1:$udp -probes "$PROBES" -reports "$SECONDS_RUN" -rate 1
  local want_reports=$((PROBES * SECONDS_RUN))
  for _ in $(seq 1 240); do
    [ "$(q "$http" "SELECT count() FROM $db.records")" = "$((want_reports * 20))" ] && break
    sleep 0.5
  done
  local t1; t1=$(date +%s.%N)
  echo "== $name: $PROBES probes x $SECONDS_RUN reports at 1/s"
  echo "reports stored: $(q "$http" "SELECT count() FROM $db.reports") of $want_reports; records: $(q "$http" "SELECT count() FROM $db.records") of $((want_reports * 20))"
  echo "collector: datagrams $(metric $mhttp probecollect_datagrams_total), bad $(curl -sS "http://$mhttp/metrics" | awk '/^probecollect_bad_datagrams_total/ {s += $2} END {print s}'), socket drops $(metric $mhttp probecollect_socket_drops_total), rows dropped $(metric $mhttp probecollect_rows_dropped_total), insert errors $(metric $mhttp probecollect_insert_errors_total), lost by sequence $(curl -sS "http://$mhttp/metrics" | awk '/^probecollect_probe_reports_lost/ {s += $2} END {print s}')"
  echo "all stored $(echo "$t1 - $t0" | bc) s after the first datagram"
  local n sum; n=$(metric $mhttp probecollect_insert_duration_seconds_count); sum=$(metric $mhttp probecollect_insert_duration_seconds_sum)
  echo "inserts: $n, mean $(echo "scale=3; $sum / $n" | bc) s, p50 <= $(quantile $mhttp 0.5) s, p99 <= $(quantile $mhttp 0.99) s"
  awk '{ c += $1; n++; if ($1 > cmax) cmax = $1; if ($2 > rmax) rmax = $2 } END { printf "collector CPU: mean %.0f%%, max %d%% of one core; RSS max %.0f MiB\n", c / n, cmax, rmax / 1024 }' "$top/sample-$name"
  kill -TERM $pc; wait $pc 2>/dev/null || true
  tail -1 "$top/collector-$name.log"
}

hour() {
  local http=18150 db=hour udp=18172 mhttp=127.0.0.1:18173
  "$PC" -port $udp -http $mhttp -clickhouse "http://127.0.0.1:$http/" -database $db 2>"$top/collector-hour.log" &
  local pc=$!; pids+=($pc)
  for _ in $(seq 1 120); do grep -q "storing in" "$top/collector-hour.log" && break; sleep 0.5; done
  local start=$(( $(date +%s) / 3600 * 3600 - 7200 ))
  local t0; t0=$(date +%s.%N)
  "$LG" -to 127.0.0.1:$udp -probes "$HOUR_PROBES" -reports 3600 -rate 0 -pps "$HOUR_PPS" -start $start
  local want=$((HOUR_PROBES * 3600))
  for _ in $(seq 1 1200); do
    [ "$(q $http "SELECT count() FROM $db.records")" = "$((want * 20))" ] && break
    sleep 0.5
  done
  local t1; t1=$(date +%s.%N)
  echo "== hour: $HOUR_PROBES probes x 3600 reports, sent at up to $HOUR_PPS a second"
  echo "reports stored: $(q $http "SELECT count() FROM $db.reports") of $want; records $(q $http "SELECT count() FROM $db.records"); loaded in $(echo "$t1 - $t0" | bc) s"
  echo "socket drops $(metric $mhttp probecollect_socket_drops_total), rows dropped $(metric $mhttp probecollect_rows_dropped_total)"
  echo "roll-up rows: $(q $http "SELECT count() FROM $db.records_minute"), parts: $(q $http "SELECT count() FROM system.parts WHERE active AND database = '$db' AND table = 'records_minute'")"
  kill -TERM $pc; wait $pc 2>/dev/null || true
  local one; one=$(q $http "SELECT any(probe) FROM $db.reports")
  local queries=(
    "top ten keys, all probes, roll-up|SELECT type, key, sum(bytes) AS b FROM $db.records_minute GROUP BY type, key ORDER BY b DESC LIMIT 10"
    "top ten keys of one probe, roll-up|SELECT type, key, sum(bytes) AS b FROM $db.records_minute WHERE probe = '$one' GROUP BY type, key ORDER BY b DESC LIMIT 10"
    "top ten hosts, all probes, roll-up|SELECT key, sum(bytes) AS b FROM $db.records_minute WHERE type IN (129, 130) GROUP BY key ORDER BY b DESC LIMIT 10"
    "top ten keys, all probes, raw records|SELECT type, key, sum(bytes) AS b FROM $db.records GROUP BY type, key ORDER BY b DESC LIMIT 10"
    "top ten keys of one probe, raw records|SELECT type, key, sum(bytes) AS b FROM $db.records WHERE probe = '$one' GROUP BY type, key ORDER BY b DESC LIMIT 10"
  )
  for entry in "${queries[@]}"; do
    local label=${entry%%|*} sql=${entry#*|} best=""
    for _ in 1 2 3; do
      local t; t=$(curl -sS -o /dev/null -w '%{time_total}' --data-binary "$sql" "http://127.0.0.1:$http/")
      if [ -z "$best" ] || [ "$(echo "$t < $best" | bc)" = 1 ]; then best=$t; fi
    done
    echo "$label: best of 3 $best s"
  done
  echo "first answer lines:"; q $http "SELECT type, key, sum(bytes) AS b FROM $db.records_minute GROUP BY type, key ORDER BY b DESC LIMIT 3"
}

mkdir -p "$top"
if [ "$what" = steady ] || [ "$what" = all ] || [ "$what" = hour ]; then
  ch_start single 18150 18151 18152
fi
if [ "$what" = steady ] || [ "$what" = all ]; then
  steady "one server" 18150
fi
if [ "$what" = cluster ] || [ "$what" = all ]; then
  zk_start
  ch_start s1 18160 18161 18162 01 s1
  ch_start s2 18163 18164 18165 02 s2
  steady "two shards" 18160 two_shards
fi
if [ "$what" = hour ] || [ "$what" = all ]; then
  hour
fi
