#!/usr/bin/env bash
# Web page benchmark (figures, not pass/fail): 1,000 simulated probes with an
# hour of reports each, then the page's load times in headless chromium and
# the API's answer times, from memory and from a local engine.
#
#   bench/web_bench.sh [memory|clickhouse|all]   (default all)
#
# Needs a normal build in build/normal. Ports 18340-18359 on loopback; the
# engine's data under build/bench-web.
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:-all}
B=build/normal
PC=$B/probecollect/probecollect
LG=$B/bench/probe_loadgen
PL=$B/bench/web_pageload
for x in "$PC" "$LG" "$PL"; do [ -x "$x" ] || { echo "build first: cmake --build $B ($x)" >&2; exit 1; }; done
top=$(pwd)/build/bench-web
mkdir -p "$top"
PROBES=${PROBES:-1000}
REPORTS=${REPORTS:-3600}
PPS=${PPS:-60000}
RUNS=${RUNS:-10}
start=$(( $(date +%s) - REPORTS ))

pids=()
cleanup() { for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

# Median and largest of RUNS answer times of one GET, in milliseconds.
timed() {
  local name=$1 url=$2 t=() code
  code=$(curl -s -o "$top/answer.json" -w '%{http_code}' "$url")
  for _ in $(seq 1 "$RUNS"); do t+=("$(curl -s -o /dev/null -w '%{time_total}' "$url")"); done
  printf '%s\n' "${t[@]}" | sort -n | awk -v n="$name" -v c="$code" -v b="$(wc -c <"$top/answer.json")" \
    '{v[NR]=$1*1000} END {printf "api  %-34s median %7.1f ms  max %7.1f ms  (status %s, %d bytes)\n", n, v[int((NR+1)/2)], v[NR], c, b}'
}

# The hour of reports into the collector's UDP port.
load() {
  local t0 t1
  t0=$(date +%s.%N)
  "$LG" -to 127.0.0.1:"$1" -probes "$PROBES" -reports "$REPORTS" -rate 0 -pps "$PPS" -start "$start" >"$top/loadgen.log" 2>&1
  t1=$(date +%s.%N)
  echo "sent $PROBES probes x $REPORTS reports in $(echo "$t1 - $t0" | bc) s"
}

# figures BASE-URL COLLECTOR-PID: every answer time and the page's load times.
figures() {
  local base=$1 pid=$2 n probe latest from to
  for _ in $(seq 1 100); do
    n=$(curl -s "$base/api/probes?limit=1" | jq .total)
    [ "$n" = "$PROBES" ] && break; sleep 0.2
  done
  echo "probes known to the collector: $n; collector resident memory: $(( $(ps -o rss= -p "$pid") / 1024 )) MB"
  probe=$(curl -s "$base/api/probes?limit=1" | jq -r '.probes[0].probe')
  latest=$(curl -s "$base/api/probes?limit=1" | jq -r .latest)
  from=$((latest + 1 - 3600)); to=$((latest + 1))
  timed "probes (fleet, all $PROBES)" "$base/api/probes"
  timed "probe (one, newest report)" "$base/api/probe?probe=$probe"
  timed "top, all probes, hour" "$base/api/top?from=$from&to=$to"
  timed "top, one probe, hour" "$base/api/top?probe=$probe&from=$from&to=$to"
  timed "top, all probes, 5 min" "$base/api/top?from=$((to - 300))&to=$to"
  timed "series, one probe, hour, top 8" "$base/api/series?probe=$probe&from=$from&to=$to&top=8&table=proto"
  timed "series, all probes, hour, top 8" "$base/api/series?from=$from&to=$to&top=8&table=host"
  timed "series, one probe, 5 min, 1 s" "$base/api/series?probe=$probe&from=$((to - 300))&to=$to&top=8"
  timed "series, all probes, day, top 8" "$base/api/series?from=$((to - 86400))&to=$to&top=8&table=proto"
  "$PL" "$base/" "$probe" 5
}

if [ "$what" = memory ] || [ "$what" = all ]; then
  echo "== memory: no engine"
  "$PC" -port 18340 -http 127.0.0.1:18341 2>"$top/collector-memory.log" &
  pids+=($!); sleep 0.5
  load 18340
  figures http://127.0.0.1:18341 "${pids[-1]}"
  kill -TERM "${pids[-1]}"; wait "${pids[-1]}" 2>/dev/null || true
fi

if [ "$what" = clickhouse ] || [ "$what" = all ]; then
  echo "== clickhouse: a local engine started by scripts/collect.sh"
  rm -rf "$top/ch"
  CH_HTTP_PORT=18350 CH_TCP_PORT=18351 CH_INTERSERVER_PORT=18352 \
    setpriv --pdeathsig TERM scripts/collect.sh -dir "$top/ch" -port 18353 -http 127.0.0.1:18354 >"$top/collect.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 240); do grep -q "storing in" "$top/collect.log" 2>/dev/null && break; sleep 0.5; done
  pc=$(pgrep -f "probecollect -port 18353" | head -1)
  t0=$(date +%s)
  load 18353
  # Every row stored before the questions, so that they see the whole hour.
  for _ in $(seq 1 1200); do
    q=$(curl -s http://127.0.0.1:18354/metrics | awk '$1=="probecollect_queue_rows"{print $2}')
    [ "${q:-1}" = 0 ] && break; sleep 0.5
  done
  echo "all stored $(( $(date +%s) - t0 )) s after the start: $(curl -s --data-binary 'SELECT count() FROM probe.records' http://127.0.0.1:18350/) record rows"
  figures http://127.0.0.1:18354 "$pc"
fi
