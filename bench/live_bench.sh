#!/usr/bin/env bash
# Live capture: probe and tcpdump side by side on a veth pair in a private network namespace, at a ladder of rates.
set -euo pipefail

usage() {
    cat <<EOF
usage: bench/live_bench.sh [-b BUILD_DIR] [-d SECONDS] [-R "RATE ..."] [-p PPS] [-s]
Needs root. Makes a network namespace with a veth pair, replays a generated
trace onto one end with tcpreplay (several processes in parallel for high
rates) and captures on the other end with the probe and with
tcpdump -s 88 -w /dev/null at the same time. Prints, per rate, the frames sent
and what each capture received and dropped. All traffic stays in the namespace;
it is removed afterwards, also after a failure or an interrupt.
  -b DIR   build directory holding src/probe and bench/ (default: ../build beside
           this script, or \$BUILD_DIR)
  -d SEC   seconds of traffic per rate (default 3)
  -R LIST  rates in frames/s (default "100000 250000 500000 750000 1000000 1250000 1500000")
  -p PPS   most frames/s asked of one tcpreplay process (default 200000)
  -s       send the 88-byte snapshots instead of whole frames (smaller frames)
EOF
}

here=$(cd "$(dirname "$0")" && pwd)
build=${BUILD_DIR:-$here/../build}
secs=3
rates="100000 250000 500000 750000 1000000 1250000 1500000"
per_proc=200000
small=0
while getopts "b:d:R:p:sh" opt; do
    case $opt in
    b) build=$OPTARG ;;
    d) secs=$OPTARG ;;
    R) rates=$OPTARG ;;
    p) per_proc=$OPTARG ;;
    s) small=1 ;;
    h) usage; exit 0 ;;
    *) usage; exit 2 ;;
    esac
done

[[ $(id -u) == 0 ]] || { echo "live_bench: must run as root (network namespace, capture)" >&2; exit 1; }
for t in ip tcpreplay tcpdump timeout; do
    command -v "$t" >/dev/null || { echo "live_bench: $t not found" >&2; exit 1; }
done
probe=$build/src/probe
gen=$build/bench/gen_trace
sink=$build/bench/report_sink
for p in "$probe" "$gen" "$sink"; do
    [[ -x $p ]] || { echo "live_bench: $p not built" >&2; exit 1; }
done

ns=probe_live_$$
tmp=$(mktemp -d "${TMPDIR:-/tmp}/live_bench.XXXXXX")
pids=()

stop_pids() {
    local p
    for p in "${pids[@]}"; do
        kill "$p" 2>/dev/null || true
    done
    for p in "${pids[@]}"; do
        wait "$p" 2>/dev/null || true
    done
    pids=()
}
cleanup() {
    stop_pids
    if ip netns list | grep -qw "$ns"; then
        ip -n "$ns" link del vb0 2>/dev/null || true
        ip netns del "$ns" || true
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

in_ns() { ip netns exec "$ns" "$@"; }

# Both ends of the pair live in the namespace: frames never reach another host.
ip netns add "$ns"
ip -n "$ns" link add vb0 type veth peer name vb1
ip -n "$ns" link set lo up
ip -n "$ns" addr add 10.200.0.1/24 dev vb0
ip -n "$ns" addr add 10.200.0.2/24 dev vb1 # the probe reports the network of its interface
in_ns sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 \
    net.ipv6.conf.vb0.disable_ipv6=1 net.ipv6.conf.vb1.disable_ipv6=1 # no router solicitations in the counts
ip -n "$ns" link set vb0 up
ip -n "$ns" link set vb1 up

snap=1514
[[ $small == 1 ]] && snap=88
"$gen" -n 100000 --snaplen "$snap" -w "$tmp/live.pcap" 2>"$tmp/gen.txt"

echo "== machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) CPUs; kernel $(uname -r); $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "== trace: $(head -1 "$tmp/gen.txt" | sed 's/^[^:]*: [^:]*: //'), $( [[ $small == 1 ]] && echo "sent as 88-byte snapshots" || echo "sent whole")"
echo "== $secs s per rate; tcpreplay -K --no-flow-stats, at most $per_proc frames/s per process"
echo "   recv/drop: the capture library's ps_recv/ps_drop (ps_recv includes the drops);"
echo "   backlog: frames the kernel dropped before any capture saw them (whole machine)"
printf '%9s %5s %9s %10s | %10s %9s | %10s %9s | %8s  %s\n' asked procs sent "sent/s" "tcpdump rx" drop "probe rx" drop backlog verdict

port=7288
backlog_drops() { # second column of each CPU's line, in hexadecimal
    local s=0 cpu dropped rest
    while read -r cpu dropped rest; do
        s=$(( s + 16#$dropped ))
    done </proc/net/softnet_stat
    echo "$s"
}

wait_for() { # file pattern seconds
    local i
    for (( i = 0; i < $3 * 10; i++ )); do
        grep -q "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

all_ok=1
for rate in $rates; do
    procs=$(( (rate + per_proc - 1) / per_proc ))
    each=$(( rate / procs ))
    limit=$(( each * secs ))
    rm -f "$tmp"/replay.* "$tmp"/reports "$tmp"/tcpdump.err "$tmp"/probe.out

    ip netns exec "$ns" "$sink" 127.0.0.1 "$port" >"$tmp/reports" &
    pids+=($!)
    ip netns exec "$ns" tcpdump -i vb1 -s 88 -n -w /dev/null 2>"$tmp/tcpdump.err" &
    tcpdump_pid=$!
    pids+=($tcpdump_pid)
    ip netns exec "$ns" "$probe" -interface vb1 127.0.0.1 -port "$port" >"$tmp/probe.out" 2>&1 &
    pids+=($!)
    if ! wait_for "$tmp/tcpdump.err" "listening on" 5 || ! wait_for "$tmp/probe.out" "probe started" 5; then
        echo "live_bench: a capture did not start:" >&2
        cat "$tmp/tcpdump.err" "$tmp/probe.out" >&2
        exit 1
    fi
    sleep 0.5
    b0=$(backlog_drops)

    rp=()
    for (( i = 0; i < procs; i++ )); do
        timeout $(( secs * 3 + 10 )) ip netns exec "$ns" tcpreplay -i vb0 -K --no-flow-stats --pps "$each" \
            --loop 0 -L "$limit" "$tmp/live.pcap" >"$tmp/replay.$i" 2>&1 &
        rp+=($!)
    done
    for p in "${rp[@]}"; do
        wait "$p" || true
    done
    b1=$(backlog_drops)

    # Give the probe more than one report interval to state its final counts.
    sleep 1.6
    kill -TERM "$tcpdump_pid" 2>/dev/null || true
    wait "$tcpdump_pid" 2>/dev/null || true
    stop_pids

    sent=$(awk '/Actual:/ { s += $2 } END { print s + 0 }' "$tmp"/replay.*)
    sent_pps=$(awk '/Rated:/ { for (i = 1; i < NF; i++) if ($(i + 1) ~ /^pps/) s += $i } END { printf "%.0f", s }' "$tmp"/replay.*)
    td_rx=$(awk '/packets received by filter/ { print $1 }' "$tmp/tcpdump.err")
    td_drop=$(awk '/packets dropped by kernel/ { print $1 }' "$tmp/tcpdump.err")
    last=$(grep '^report' "$tmp/reports" | tail -1 || true)
    pr_rx=$(sed -n 's/.*recv=\([0-9]*\).*/\1/p' <<<"$last")
    pr_drop=$(sed -n 's/.*drop=\([0-9]*\).*/\1/p' <<<"$last")
    verdict=ok
    if [[ -z $pr_rx || -z $td_rx ]]; then
        verdict="no figures"
        all_ok=0
    elif (( pr_drop > 0 && td_drop == 0 )); then
        verdict="PROBE LOST FRAMES, tcpdump none"
        all_ok=0
    elif (( pr_drop > 0 )); then
        verdict="both lost"
    fi
    printf '%9s %5s %9s %10s | %10s %9s | %10s %9s | %8s  %s\n' "$rate" "$procs" "$sent" "$sent_pps" \
        "${td_rx:-?}" "${td_drop:-?}" "${pr_rx:-?}" "${pr_drop:-?}" "$(( b1 - b0 ))" "$verdict"
    if grep -qiE 'error|fatal' "$tmp/probe.out"; then
        echo "   probe said: $(grep -iE 'error|fatal' "$tmp/probe.out" | head -2 | tr '\n' ' ')"
    fi
done
[[ $all_ok == 1 ]] && echo "== the probe lost no frame at any rate where tcpdump lost none" ||
    echo "== see the verdicts above"
