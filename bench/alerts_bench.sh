#!/usr/bin/env bash
# Alert evaluation under load (figures, not pass/fail): simulated probes at
# one report a second into the collector with 200 rules (key, type, prefix
# and probe rules mixed) and a real Alertmanager, the same load without
# rules for comparison, and meanwhile the time from sending the report that
# completes a rule to the alert being held by Alertmanager.
#
#   bench/alerts_bench.sh            PROBES=20000 SECONDS_RUN=60 by default
#
# Needs a normal build in build/normal and prometheus-alertmanager. Everything
# runs on loopback ports 18230-18233, with its files under build/bench-alerts.
set -euo pipefail
cd "$(dirname "$0")/.."
B=build/normal
PC=$B/probecollect/probecollect
LG=$B/bench/probe_loadgen
AL=$B/bench/alert_latency
AM=/usr/bin/prometheus-alertmanager
for x in "$PC" "$LG" "$AL"; do [ -x "$x" ] || { echo "build first: cmake --build $B" >&2; exit 1; }; done
[ -x "$AM" ] || { echo "needs prometheus-alertmanager (scripts/install-deps.sh)" >&2; exit 1; }
top=$(pwd)/build/bench-alerts
PROBES=${PROBES:-20000}
SECONDS_RUN=${SECONDS_RUN:-60}
PORT=18230 HTTP=18231 AMPORT=18232
rm -rf "$top"; mkdir -p "$top/am"

pids=()
cleanup() { for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

# 199 rules over what the simulated probes send (their ports, 10.0.0.0/8 and
# 2001:db8::/32 hosts), most of them never crossed, a few now and then; and
# the latency rule, on the latency sender alone.
rules=$top/rules
{
  for p in $(seq 1 40); do echo "alert tcp-$p tcp:$p > $([ "$p" -le 5 ] && echo 1M || echo 50M) for 3"; done
  for p in $(seq 1 40); do echo "alert udp-$p udp:$p > 50M clear 10M for 2"; done
  for t in tcp udp host host6 eth; do
    for th in 20M 40M 60M 80M; do echo "alert all-$t-$th $t:* > $th"; done
  done
  for k in $(seq 0 39); do echo "alert net-$k host:10.0.$k.0/24 > $([ "$k" -eq 0 ] && echo 1.2M || echo 20M) for 3"; done
  for k in $(seq 0 9); do echo "alert wide-$k host:10.$k.0.0/16 > 30M"; done
  for k in $(seq 0 9); do echo "alert v6-$k host6:2001:db8:0:$k::/64 > 30M"; done
  for k in $(seq 1 10); do echo "alert ip-$k ip:$k > 10M"; done
  for e in 0x0806 0x86dd 0x8100 0x88a8 0x8847 0x8848 0x888e 0x88cc 0x0842 0x22f0; do echo "alert eth-$e eth:$e > 100M"; done
  for k in $(seq 0 4); do echo "alert busy-$k packets > $((k + 1))M on 127.0.0.0/8"; done
  for k in $(seq 0 4); do echo "alert drops-$k drops > $((k * 10 + 50))% for 3"; done
  for k in $(seq 0 3); do echo "alert restart-$k restart > 0 on 127.$k.0.0/16"; done
  for k in $(seq 0 4); do echo "alert silent-$k silent > $((k * 30 + 30))s"; done
  echo "alert latency udp:* > 1G on 127.0.0.2"
} >"$rules"
echo "rules: $(grep -c '^alert' "$rules")"

cat >"$top/am/am.yml" <<YML
route:
  receiver: hold
  group_by: ['alertname', 'probe', 'key']
receivers:
  - name: hold
YML
setpriv --pdeathsig KILL "$AM" --config.file="$top/am/am.yml" --storage.path="$top/am/data" \
  --web.listen-address=127.0.0.1:$AMPORT --cluster.listen-address= --log.level=warn >"$top/am/log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do curl -fsS "http://127.0.0.1:$AMPORT/-/ready" >/dev/null 2>&1 && break; sleep 0.2; done

metric() { curl -sS "http://127.0.0.1:$HTTP/metrics" | awk -v m="$1" '$1 == m { print $2 }'; }
reports() { curl -sS "http://127.0.0.1:$HTTP/metrics" | awk '/^probecollect_reports_total\{/ { s += $2 } END { print s + 0 }'; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# run NAME [collector options...]: the load for SECONDS_RUN, with figures.
run() {
  local name=$1; shift
  setpriv --pdeathsig KILL "$PC" -port $PORT -http 127.0.0.1:$HTTP "$@" >"$top/$name.log" 2>&1 &
  local pc=$!
  pids+=($pc)
  for _ in $(seq 1 100); do curl -fsS "http://127.0.0.1:$HTTP/metrics" >/dev/null 2>&1 && break; sleep 0.1; done
  "$LG" -to 127.0.0.1:$PORT -probes "$PROBES" -reports "$SECONDS_RUN" -rate 1 >"$top/$name.loadgen" 2>&1 &
  local lg=$!
  # From the third second on, when every probe has an interval.
  sleep 3
  local c0 e0 t0 r0 lat=""
  c0=$(cpu_ticks $pc); e0=$(metric probecollect_alert_evaluation_seconds_total); e0=${e0:-0}
  t0=$(date +%s.%N); r0=$(reports)
  if [ "$name" = rules ]; then
    lat=$("$AL" -to 127.0.0.1:$PORT -am $AMPORT -n 200 || true)
  fi
  sleep $((SECONDS_RUN - 3 - 15 > 0 ? SECONDS_RUN - 3 - 15 : 1))
  local c1 e1 t1 r1
  c1=$(cpu_ticks $pc); e1=$(metric probecollect_alert_evaluation_seconds_total); e1=${e1:-0}
  t1=$(date +%s.%N); r1=$(reports)
  wait $lg
  sleep 2
  local hz; hz=$(getconf CLK_TCK)
  echo "== $name: $PROBES probes, one report a second"
  echo "loadgen: $(cat "$top/$name.loadgen")"
  echo "reports taken: $(reports)  socket drops: $(metric probecollect_socket_drops_total)  bad: $(curl -sS "http://127.0.0.1:$HTTP/metrics" | awk '/^probecollect_bad_datagrams_total/ { s += $2 } END { print s + 0 }')"
  echo "over $(echo "$t1 - $t0" | bc) s: reports/s $(echo "($r1 - $r0) / ($t1 - $t0)" | bc), collector CPU $(echo "scale=1; 100 * ($c1 - $c0) / $hz / ($t1 - $t0)" | bc) % of one core, evaluation $(echo "scale=2; 100 * ($e1 - $e0) / ($t1 - $t0)" | bc) % of one core"
  if [ "$name" = rules ]; then
    echo "alerts fired: $(metric 'probecollect_alert_changes_total{state="firing"}'), resolved: $(metric 'probecollect_alert_changes_total{state="resolved"}'), tracked now: $(metric probecollect_alerts_tracked)"
    echo "to Alertmanager: $(curl -sS "http://127.0.0.1:$HTTP/metrics" | grep '^probecollect_alert_deliveries_total' | awk '{ print $2 }') alerts delivered, $(curl -sS "http://127.0.0.1:$HTTP/metrics" | grep '^probecollect_alert_delivery_coalesced_total' | awk '{ print $2 }') coalesced"
    echo "latency, report sent to alert at Alertmanager: $lat"
  fi
  kill -TERM $pc; wait $pc 2>/dev/null || true
}

run plain
run rules -rules "$rules" -alertmanager http://127.0.0.1:$AMPORT/
