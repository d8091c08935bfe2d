#!/usr/bin/env bash
# Alert delivery soak (figures, not pass/fail): simulated probes at one
# report a second into the collector with 200 rules, two webhook receivers
# and a real Alertmanager that stalls (SIGSTOP for 8 s) and is restarted
# once a minute, the rules read again on SIGHUP with some thresholds moved;
# at the end, once the collector is quiet, Alertmanager's active alerts are
# compared with the collector's firing ones, and so is each webhook
# receiver's last state of every alert it heard of.
#
#   bench/alerts_soak.sh            PROBES=20000 SOAK_SECONDS=600 by default
#
# Needs a normal build in build/normal, prometheus-alertmanager, python3 and
# curl. Everything runs on loopback ports 18240-18244, its files under
# build/bench-soak.
set -euo pipefail
cd "$(dirname "$0")/.."
B=build/normal
PC=$B/probecollect/probecollect
LG=$B/bench/probe_loadgen
AM=/usr/bin/prometheus-alertmanager
for x in "$PC" "$LG"; do [ -x "$x" ] || { echo "build first: cmake --build $B" >&2; exit 1; }; done
[ -x "$AM" ] || { echo "needs prometheus-alertmanager (scripts/install-deps.sh)" >&2; exit 1; }
top=$(pwd)/build/bench-soak
PROBES=${PROBES:-20000}
SOAK_SECONDS=${SOAK_SECONDS:-600}
PORT=18240 HTTP=18241 AMPORT=18242 HOOK1=18243 HOOK2=18244
rm -rf "$top"; mkdir -p "$top/am"

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -CONT "$p" 2>/dev/null || true; kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# rules VARIANT: 200 rules over what the simulated probes send; the variant
# moves the thresholds of the type rules, so that a SIGHUP resolves their
# alerts ("rule changed") and the next reports fire them again.
rules() {
  local v=$1
  for p in $(seq 1 40); do echo "alert tcp-$p tcp:$p > $([ "$p" -le 5 ] && echo 1M || echo 50M) for 3"; done
  for p in $(seq 1 40); do echo "alert udp-$p udp:$p > 50M clear 10M for 2"; done
  for t in tcp udp host host6 eth; do
    for th in 20 40 60 80; do echo "alert all-$t-$th $t:* > $((th + v))M"; done
  done
  for k in $(seq 0 39); do echo "alert net-$k host:10.0.$k.0/24 > $([ "$k" -eq 0 ] && echo 1.2M || echo 20M) for 3"; done
  for k in $(seq 0 9); do echo "alert wide-$k host:10.$k.0.0/16 > 30M"; done
  for k in $(seq 0 9); do echo "alert v6-$k host6:2001:db8:0:$k::/64 > 30M"; done
  for k in $(seq 1 10); do echo "alert ip-$k ip:$k > 10M"; done
  for e in 0x0806 0x86dd 0x8100 0x88a8 0x8847 0x8848 0x888e 0x88cc 0x0842 0x22f0; do echo "alert eth-$e eth:$e > 100M"; done
  for k in $(seq 0 4); do echo "alert busy-$k packets > $((k + 1))M on 127.0.0.0/8"; done
  for k in $(seq 0 4); do echo "alert drops-$k drops > $((k * 10 + 50))% for 3"; done
  for k in $(seq 0 3); do echo "alert restart-$k restart > 0 on 127.$k.0.0/16"; done
  for k in $(seq 0 5); do echo "alert hot-$k udp:* > $((k * 5 + 5))M for 2 clear $((k * 5 + 1))M"; done
}
rules 0 >"$top/rules"
echo "rules: $(grep -c '^alert' "$top/rules")"

# A webhook receiver: keeps each alert's last state, answers GET with them all.
cat >"$top/hook.py" <<'PY'
import json, sys, threading
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler
last, lock, posts = {}, threading.Lock(), [0]
class H(BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_POST(self):
        b = json.loads(self.rfile.read(int(self.headers['Content-Length'])))
        with lock:
            last[b['rule'] + '|' + b['probe'] + '|' + (b['key'] or '-')] = b['status']
            posts[0] += 1
        self.send_response(200); self.send_header('Content-Length', '0'); self.end_headers()
    def do_GET(self):
        with lock:
            body = json.dumps({'posts': posts[0], 'last': last}).encode()
        self.send_response(200); self.send_header('Content-Length', str(len(body))); self.end_headers()
        self.wfile.write(body)
ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), H).serve_forever()
PY
for h in $HOOK1 $HOOK2; do python3 "$top/hook.py" $h & pids+=($!); done

cat >"$top/am/am.yml" <<YML
route:
  receiver: hold
  group_by: ['alertname', 'probe', 'key']
receivers:
  - name: hold
YML
am=0
am_start() {
  setpriv --pdeathsig KILL "$AM" --config.file="$top/am/am.yml" --storage.path="$top/am/data" \
    --web.listen-address=127.0.0.1:$AMPORT --cluster.listen-address= --log.level=warn >>"$top/am/log" 2>&1 &
  am=$!
  pids+=($am)
  for _ in $(seq 1 100); do curl -fsS "http://127.0.0.1:$AMPORT/-/ready" >/dev/null 2>&1 && break; sleep 0.2; done
}
am_start

setpriv --pdeathsig KILL "$PC" -port $PORT -http 127.0.0.1:$HTTP -rules "$top/rules" -alerts-max 200000 \
  -alertmanager http://127.0.0.1:$AMPORT/ -webhook http://127.0.0.1:$HOOK1/ -webhook http://127.0.0.1:$HOOK2/ \
  >"$top/collector.log" 2>&1 &
pc=$!
pids+=($pc)
for _ in $(seq 1 100); do curl -fsS "http://127.0.0.1:$HTTP/metrics" >/dev/null 2>&1 && break; sleep 0.1; done

metrics() { curl -sS "http://127.0.0.1:$HTTP/metrics"; }
sum() { metrics | awk -v m="$1" 'index($1, m) == 1 { s += $2 } END { print s + 0 }'; }

"$LG" -to 127.0.0.1:$PORT -probes "$PROBES" -reports "$SOAK_SECONDS" -rate 1 -restart 0.0005 -loss 0.001 \
  >"$top/loadgen.log" 2>&1 &
lg=$!
pids+=($lg)

# Once a minute Alertmanager stalls for 8 s, and half a minute later it is
# restarted; the rules are read again every 45 s.
t=0 hups=0 stalls=0 restarts=0 variant=0
t0=$(date +%s)
while kill -0 $lg 2>/dev/null; do
  sleep 1
  t=$(($(date +%s) - t0))
  case $((t % 60)) in
    10) kill -STOP $am; stalls=$((stalls + 1)) ;;
    18) kill -CONT $am ;;
    40) kill -TERM $am; wait $am 2>/dev/null || true; am_start; restarts=$((restarts + 1)) ;;
  esac
  if [ $((t % 45)) -eq 20 ]; then
    variant=$((5 - variant)); rules $variant >"$top/rules"; kill -HUP $pc; hups=$((hups + 1))
  fi
done
kill -CONT $am 2>/dev/null || true
echo "== $PROBES probes for $SOAK_SECONDS s: $hups SIGHUPs, $stalls stalls and $restarts restarts of Alertmanager"
echo "loadgen: $(cat "$top/loadgen.log")"
echo "reports taken: $(sum probecollect_reports_total)  socket drops: $(sum probecollect_socket_drops_total)"
echo "alerts fired: $(sum 'probecollect_alert_changes_total{state="firing"}'), resolved: $(sum 'probecollect_alert_changes_total{state="resolved"}'), refused: $(sum probecollect_alerts_refused_total)"

# The probes have stopped: their key alerts resolve for want of data. Wait
# until the collector's firing set holds still and every queue is empty.
firing() { curl -sS "http://127.0.0.1:$HTTP/api/alerts?state=firing" | python3 -c '
import json, sys
for a in json.load(sys.stdin)["alerts"]:
    print(a["rule"] + "|" + a["probe"] + "|" + (a["key"] or "-"))' | sort; }
prev="" stable=0
for _ in $(seq 1 60); do
  now=$(firing | md5sum)
  if [ "$now" = "$prev" ] && [ "$(sum probecollect_alert_delivery_queue)" = 0 ]; then
    stable=$((stable + 1)); [ $stable -ge 3 ] && break
  else
    stable=0
  fi
  prev=$now
  sleep 5
done
firing >"$top/collector.firing"
am_active() { curl -sS "http://127.0.0.1:$AMPORT/api/v2/alerts?active=true&silenced=true&inhibited=true" | python3 -c '
import json, sys
for a in json.load(sys.stdin):
    l = a["labels"]
    print(l["alertname"] + "|" + l["probe"] + "|" + l.get("key", "-"))' | sort; }
# Alertmanager restarted last hears of what still fires at the next resend, a minute at most.
for _ in $(seq 1 30); do
  am_active >"$top/am.active"
  cmp -s "$top/am.active" "$top/collector.firing" && break
  sleep 5
done
echo "collector firing: $(wc -l <"$top/collector.firing"), Alertmanager active: $(wc -l <"$top/am.active"), only at Alertmanager: $(comm -23 "$top/am.active" "$top/collector.firing" | wc -l), only at the collector: $(comm -13 "$top/am.active" "$top/collector.firing" | wc -l)"
for h in $HOOK1 $HOOK2; do
  curl -sS "http://127.0.0.1:$h/" | python3 -c '
import json, sys
want = set(l.strip() for l in open(sys.argv[1]) if l.strip())
got = json.load(sys.stdin)
last = got["last"]
wrong = [k for k, s in last.items() if (s == "firing") != (k in want)]
unheard = [k for k in want if k not in last]
print("webhook %s: %d posts, %d alerts heard of, last state wrong for %d, firing alerts never heard of %d" %
      (sys.argv[2], got["posts"], len(last), len(wrong), len(unheard)))' "$top/collector.firing" $h
done
echo "delivery: $(metrics | grep -E '^probecollect_alert_(deliveries|delivery_failures|delivery_given_up|delivery_coalesced)_total' | tr '\n' ' ')"
