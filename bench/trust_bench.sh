#!/usr/bin/env bash
# The collector's loss-free datagram rate with -keys (signed, sealed reports) against without (plain ones):
# figures, not pass/fail.
#
#   bench/trust_bench.sh [-b BUILD_DIR] [-s SENDERS] [-c CPUS] [-t SECONDS] [-r ROUNDS]
#
# The collector runs without an engine, so that what is measured is the
# receiving thread: the socket, the check of each datagram, the sequence
# state. SENDERS probe_loadgen processes (default 6), each pinned to a CPU
# after the collector's, send 1000 probes' reports each at an even rate for
# SECONDS (default 3); a rate is loss-free when every datagram sent was taken
# as a good report and the socket dropped none. The rate goes up in steps of
# 10% until the first loss; the last loss-free rate counts. ROUNDS (default
# 3) searches of each kind, interleaved, give the median and the range.
# On a machine shared with other work the loss-free rate varies by a quarter
# from round to round; the collector's CPU time per datagram at 50,000 a
# second, taken from /proc before each search, varies far less and is
# printed too (-q: only that).
set -euo pipefail
cd "$(dirname "$0")/.."
B=build/normal senders=6 cpus=7 secs=3 rounds=3 quick=
while getopts "b:s:c:t:r:q" opt; do
    case $opt in
    b) B=$OPTARG ;;
    s) senders=$OPTARG ;;
    c) cpus=$OPTARG ;;
    t) secs=$OPTARG ;;
    r) rounds=$OPTARG ;;
    q) quick=1 ;;
    *) exit 2 ;;
    esac
done
PC=$B/probecollect/probecollect
LG=$B/bench/probe_loadgen
PROBE=$B/src/probe
[ -x "$PC" ] && [ -x "$LG" ] && [ -x "$PROBE" ] || { echo "build first: cmake --build $B" >&2; exit 1; }
tmp=$(mktemp -d "${TMPDIR:-/tmp}/trust_bench.XXXXXX")
pc=
cleanup() { [ -n "$pc" ] && kill -TERM "$pc" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$tmp"; }
trap cleanup EXIT
umask 077
"$PROBE" -genkey bench >"$tmp/key"
first_cpu=${cpus%%[,-]*}
port= http=

metric() { curl -sS "http://127.0.0.1:$http/metrics" | awk -v m="$1" '$1 == m { print $2 }'; }
good() { curl -sS "http://127.0.0.1:$http/metrics" | awk '/^probecollect_reports_total/ { s += $2 } END { print s + 0 }'; }

# try MODE RATE: 0 when every datagram of RATE a second came through. Each
# step's senders are new probes on ports the system may hand out again, so
# their time stamps go on from the step before, as a restarted probe's do:
# a signed report older than one taken from its port would be a replay.
step=0
try() {
    local mode=$1 rate=$2 lg=() i per
    [ "$mode" = signed ] && lg=(-key "$tmp/key")
    [ "$mode" = sealed ] && lg=(-key "$tmp/key" -seal)
    local g0 d0; g0=$(good); d0=$(metric probecollect_socket_drops_total)
    per=$(( rate / senders ))
    step=$(( step + 1 ))
    for i in $(seq 1 "$senders"); do
        taskset -c $(( first_cpu + i )) "$LG" -to 127.0.0.1:$port -probes 1000 -reports $(( per * secs / 1000 )) \
            -rate 0 -pps "$per" -seed "$i" -start $(( 1700000000 + step * 1000000 )) "${lg[@]}" >"$tmp/lg$i" &
    done
    wait $(jobs -p | grep -vx "$pc")
    local sent; sent=$(awk '{ s += $4 } END { print s }' "$tmp"/lg*)
    local prev=-1 now
    for _ in $(seq 1 50); do now=$(good); [ "$now" = "$prev" ] && break; prev=$now; sleep 0.2; done
    local took=$(( now - g0 )) drops=$(( $(metric probecollect_socket_drops_total) - d0 ))
    echo "  $mode $rate/s: sent $sent, taken $took, socket drops $drops" >&2
    [ "$took" = "$sent" ] && [ "$drops" = 0 ]
}

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# search MODE: "RATE USEC": the highest loss-free rate, in steps of 10 %, and
# the collector's CPU microseconds per datagram at 50,000 a second.
search() {
    local mode=$1 keys=() rate=50000 best=0
    [ "$mode" != plain ] && keys=(-keys "$tmp/keys")
    cp "$tmp/key" "$tmp/keys"
    # Ports are tried until the collector gets both: another program may hold one.
    local n
    for n in $(seq 1 20); do
        port=$(( 41000 + RANDOM % 20000 )) http=$(( port + 1 ))
        taskset -c "$cpus" "$PC" -port $port -http 127.0.0.1:$http "${keys[@]}" 2>"$tmp/pc-$mode.log" &
        pc=$!
        for _ in $(seq 1 50); do
            grep -q "web page at" "$tmp/pc-$mode.log" && break
            kill -0 $pc 2>/dev/null || break
            sleep 0.1
        done
        kill -0 $pc 2>/dev/null && grep -q "web page at" "$tmp/pc-$mode.log" && break
        wait $pc 2>/dev/null || true
    done
    local t0 g0 cost
    t0=$(cpu_ticks $pc) g0=$(good)
    if try "$mode" 50000; then
        cost=$(( ($(cpu_ticks $pc) - t0) * 1000000 / $(getconf CLK_TCK) * 100 / ($(good) - g0) ))
    else
        cost=0
    fi
    if [ -z "$quick" ]; then
        while try "$mode" $rate; do best=$rate; rate=$(( rate * 11 / 10 )); done
    fi
    kill -TERM $pc; wait $pc 2>/dev/null || true; pc=
    echo "$best $cost"
}

declare -A found costs
for r in $(seq 1 "$rounds"); do
    for mode in plain signed sealed; do
        read -r b c <<<"$(search $mode)"
        found[$mode]+="$b "
        costs[$mode]+="$c "
    done
done
median() { tr ' ' '\n' <<<"$1" | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)], v[1], v[NR] }'; }
echo "collector on CPU $cpus, $senders senders of 1000 probes each, $secs s a step, $rounds rounds (median, range)"
if [ -z "$quick" ]; then
read -r plain pmin pmax <<<"$(median "${found[plain]}")"
read -r signed smin smax <<<"$(median "${found[signed]}")"
read -r sealed zmin zmax <<<"$(median "${found[sealed]}")"
echo "plain reports, no -keys: $plain a second ($pmin-$pmax)"
echo "signed reports, -keys:   $signed a second ($smin-$smax), $(( signed * 100 / plain )) % of plain"
echo "sealed reports, -keys:   $sealed a second ($zmin-$zmax), $(( sealed * 100 / plain )) % of plain"
fi
fmt() { printf '%d.%02d' $(( $1 / 100 )) $(( $1 % 100 )); }
read -r cp _ _ <<<"$(median "${costs[plain]}")"
read -r cs _ _ <<<"$(median "${costs[signed]}")"
read -r cz _ _ <<<"$(median "${costs[sealed]}")"
echo "collector CPU per datagram at 50000 a second (median): plain $(fmt $cp) us, signed $(fmt $cs) us, sealed $(fmt $cz) us;"
echo "  the rate one core allows, signed against plain: $(( cp * 100 / cs )) %, sealed: $(( cp * 100 / cz )) %"
