#!/usr/bin/env bash
# The collector's loss-free datagram rate with -keys (signed, sealed reports) against without (plain ones):
# figures, not pass/fail.
#
#   bench/trust_bench.sh [-b BUILD_DIR] [-s SENDERS] [-c CPUS] [-t SECONDS] [-r ROUNDS] [-f RATE] [-q]
#
# The collector runs without an engine, so that what is measured is the
# receiving threads: the socket and the check of each datagram on one, the
# sequence state on the other. The collector runs on CPUS (default 7,8: a
# CPU for each); SENDERS probe_loadgen processes (default 6), each pinned to
# a CPU after the last of CPUS, send 1000 probes' reports each at an even rate for
# SECONDS (default 3); a rate is loss-free when every datagram sent was taken
# as a good report and the socket dropped none. The rate goes up in steps of
# 10% until the first loss; the last loss-free rate counts. ROUNDS (default
# 3) searches of each kind, interleaved, give the median and the range.
# On a machine shared with other work the loss-free rate varies by a quarter
# from round to round. The CPU time per datagram of each receiving thread at
# a fixed rate (-f, default 150,000 a second), taken from /proc before each
# search, varies far less and is printed too (-q: only that): the busiest
# thread bounds the rate.
set -euo pipefail
cd "$(dirname "$0")/.."
B=build/normal senders=6 cpus=7,8 secs=3 rounds=3 fixed=150000 quick=
while getopts "b:s:c:t:r:f:q" opt; do
    case $opt in
    b) B=$OPTARG ;;
    s) senders=$OPTARG ;;
    c) cpus=$OPTARG ;;
    t) secs=$OPTARG ;;
    r) rounds=$OPTARG ;;
    f) fixed=$OPTARG ;;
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
last_cpu=${cpus##*[,-]}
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
        taskset -c $(( last_cpu + i )) "$LG" -to 127.0.0.1:$port -probes 1000 -reports $(( per * secs / 1000 )) \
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
# thread_ticks PID NAME: CPU ticks of the process's threads of that name.
thread_ticks() {
    local t n=0
    for t in /proc/"$1"/task/*; do
        [ "$(cat "$t/comm" 2>/dev/null)" = "$2" ] && n=$(( n + $(awk '{ print $14 + $15 }' "$t/stat") ))
    done
    echo $n
}
THREADS=(pc-read pc-check pc-take)

# search MODE: "RATE USEC READ CHECK TAKE": the highest loss-free rate, in
# steps of 10 %, and the collector's CPU time per datagram at the fixed rate,
# in hundredths of a microsecond: in all, then of each receiving thread.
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
    local t0 g0 cost th t per=() before=()
    t0=$(cpu_ticks $pc) g0=$(good)
    for th in "${THREADS[@]}"; do before+=("$(thread_ticks $pc $th)"); done
    if try "$mode" "$fixed"; then
        local n=$(( $(good) - g0 )) us=$(( 1000000 / $(getconf CLK_TCK) * 100 ))
        cost=$(( ($(cpu_ticks $pc) - t0) * us / n ))
        for t in 0 1 2; do per+=("$(( ($(thread_ticks $pc ${THREADS[$t]}) - before[t]) * us / n ))"); done
    else
        cost=0 per=(0 0 0)
    fi
    if [ -z "$quick" ]; then
        while try "$mode" $rate; do best=$rate; rate=$(( rate * 11 / 10 )); done
    fi
    kill -TERM $pc; wait $pc 2>/dev/null || true; pc=
    echo "$best $cost ${per[*]}"
}

declare -A found costs reads checks takes busiest
for r in $(seq 1 "$rounds"); do
    for mode in plain signed sealed; do
        read -r b c cr cc ct <<<"$(search $mode)"
        found[$mode]+="$b "
        costs[$mode]+="$c "
        reads[$mode]+="$cr " checks[$mode]+="$cc " takes[$mode]+="$ct "
        busiest[$mode]+="$(printf '%s\n' "$cr" "$cc" "$ct" | sort -n | tail -1) "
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
echo "CPU time per datagram at $fixed a second (median), in all and of each receiving thread:"
for mode in plain signed sealed; do
    read -r c _ _ <<<"$(median "${costs[$mode]}")"
    read -r cr _ _ <<<"$(median "${reads[$mode]}")"
    read -r cc _ _ <<<"$(median "${checks[$mode]}")"
    read -r ct _ _ <<<"$(median "${takes[$mode]}")"
    printf '  %-7s %s us: read %s, check %s, take %s\n' "$mode" "$(fmt $c)" "$(fmt $cr)" "$(fmt $cc)" "$(fmt $ct)"
done
read -r bp _ _ <<<"$(median "${busiest[plain]}")"
read -r bs _ _ <<<"$(median "${busiest[signed]}")"
read -r bz _ _ <<<"$(median "${busiest[sealed]}")"
if [ "$bs" -gt 0 ] && [ "$bz" -gt 0 ]; then
    echo "the rate the busiest thread allows, against plain: signed $(( bp * 100 / bs )) %, sealed $(( bp * 100 / bz )) %"
fi
