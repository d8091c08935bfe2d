#!/usr/bin/env bash
# Replay throughput: probe -read against a bare libpcap loop (the floor) and a hash-map accounting loop.
set -euo pipefail

usage() {
    cat <<EOF
usage: bench/replay_bench.sh [-b BUILD_DIR] [-n FRAMES] [-r RUNS] [-f FPS] [-c CPU] [-o] [-k]
Generates a mixed, a scan and a quiet trace of FRAMES frames each (default 4000000),
runs floor_read, hashmap_read and probe -read on each RUNS times (default 5,
interleaved), and prints frames/s, wall-time ratios to the floor and to the
hash-map loop, and peak RSS.
  -b DIR   build directory holding src/probe and bench/ (default: ../build beside this script,
           or \$BUILD_DIR)
  -f FPS   frames per second of capture time in the traces (default 100000)
  -c CPU   pin every timed run to this CPU (taskset), so that runs do not move between cores
  -o       also time the probe with -vlan and with -filter 'ip or ip6' (which keeps every
           frame of the traces that counts hosts), against the plain probe
  -k       keep the traces (their folder is printed)
EOF
}

here=$(cd "$(dirname "$0")" && pwd)
build=${BUILD_DIR:-$here/../build}
frames=4000000
runs=5
fps=100000
keep=0
options=0
cpu=
while getopts "b:n:r:f:c:okh" opt; do
    case $opt in
    b) build=$OPTARG ;;
    n) frames=$OPTARG ;;
    r) runs=$OPTARG ;;
    f) fps=$OPTARG ;;
    c) cpu=$OPTARG ;;
    k) keep=1 ;;
    o) options=1 ;;
    h) usage; exit 0 ;;
    *) usage; exit 2 ;;
    esac
done

probe=$build/src/probe
gen=$build/bench/gen_trace
floor=$build/bench/floor_read
hmap=$build/bench/hashmap_read
sink=$build/bench/report_sink
for p in "$probe" "$gen" "$floor" "$hmap" "$sink"; do
    [[ -x $p ]] || { echo "replay_bench: $p not built" >&2; exit 1; }
done
[[ -x /usr/bin/time ]] || { echo "replay_bench: needs /usr/bin/time (GNU time) for the peak RSS" >&2; exit 1; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/replay_bench.XXXXXX")
sink_pid=
cleanup() {
    [[ -n $sink_pid ]] && kill "$sink_pid" 2>/dev/null || true
    if [[ $keep == 1 ]]; then echo "traces kept in $tmp"; else rm -rf "$tmp"; fi
}
trap cleanup EXIT

echo "== machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) CPUs; $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "== generating traces: $frames frames each, $fps frames/s of capture time"
"$gen" -n "$frames" --fps "$fps" -w "$tmp/mix.pcap" 2>"$tmp/mix.gen"
"$gen" -n "$frames" --fps "$fps" --scan -w "$tmp/scan.pcap" 2>"$tmp/scan.gen"
"$gen" -n "$frames" --fps "$fps" --hosts4 8 --hosts6 4 --ports 8 -w "$tmp/quiet.pcap" 2>"$tmp/quiet.gen"
for t in mix scan quiet; do
    sed "s|$tmp/||" "$tmp/$t.gen"
done

# An unused port on loopback: nothing listens, so the reports go nowhere.
port=$(( 40000 + RANDOM % 20000 ))

run_one() { # prog trace -> "wall_ns rss_kb" on stdout
    local prog=$1 trace=$2 t0 t1
    local cmd
    case $prog in
    floor) cmd=("$floor" "$trace") ;;
    hashmap) cmd=("$hmap" "$trace") ;;
    probe) cmd=("$probe" -read "$trace" 127.0.0.1 -port "$port") ;;
    probe-vlan) cmd=("$probe" -read "$trace" 127.0.0.1 -port "$port" -vlan) ;;
    probe-filter) cmd=("$probe" -read "$trace" 127.0.0.1 -port "$port" -filter "ip or ip6") ;;
    esac
    [[ -n $cpu ]] && cmd=(taskset -c "$cpu" "${cmd[@]}")
    t0=$(date +%s%N)
    /usr/bin/time -f %M -o "$tmp/rss" "${cmd[@]}" >/dev/null 2>&1
    t1=$(date +%s%N)
    echo "$(( t1 - t0 )) $(tail -1 "$tmp/rss")"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

progs=(floor hashmap probe)
[[ $options == 1 ]] && progs+=(probe-vlan probe-filter)
np=${#progs[@]}

declare -A result
for t in mix scan quiet; do
    trace=$tmp/$t.pcap
    cat "$trace" >/dev/null # into the page cache before the first timed run
    : >"$tmp/$t.times"
    for (( r = 0; r < runs; r++ )); do
        # Rotate the order so that no program always runs first or last.
        for (( i = 0; i < np; i++ )); do
            p=${progs[$(( (i + r) % np ))]}
            echo "$p $(run_one "$p" "$trace")" >>"$tmp/$t.times"
        done
    done
    for p in "${progs[@]}"; do
        result[$t.$p.wall]=$(awk -v p=$p '$1 == p { print $2 }' "$tmp/$t.times" | median)
        result[$t.$p.best]=$(awk -v p=$p '$1 == p { print $2 }' "$tmp/$t.times" | sort -n | head -1)
        result[$t.$p.rss]=$(awk -v p=$p '$1 == p { print $3 }' "$tmp/$t.times" | sort -n | tail -1)
    done
done

echo
echo "== whole-process wall time, median of $runs runs (best apart); frames/s from the median${cpu:+; pinned to CPU $cpu}"
printf '%-6s %-12s %12s %12s %14s %9s %9s %10s\n' trace program "wall ms" "best ms" "frames/s" "x floor" "x hashmap" "peak RSS"
for t in mix scan quiet; do
    f=${result[$t.floor.wall]}
    h=${result[$t.hashmap.wall]}
    for p in "${progs[@]}"; do
        w=${result[$t.$p.wall]}
        awk -v t=$t -v p=$p -v w="$w" -v b="${result[$t.$p.best]}" -v f="$f" -v h="$h" -v n="$frames" -v rss="${result[$t.$p.rss]}" \
            'BEGIN { printf "%-6s %-12s %12.1f %12.1f %14.0f %9.2f %9.2f %7d KB\n", t, p, w / 1e6, b / 1e6, n / (w / 1e9), w / f, w / h, rss }'
    done
done
if [[ $options == 1 ]]; then
    echo
    echo "== the options against the plain probe (median wall time)"
    for t in mix scan quiet; do
        for p in probe-vlan probe-filter; do
            awk -v t=$t -v p=$p -v w="${result[$t.$p.wall]}" -v b="${result[$t.probe.wall]}" \
                'BEGIN { printf "%-6s %-12s %+6.1f %%\n", t, p, (w / b - 1) * 100 }'
        done
    done
fi

echo
echo "== per frame"
awk -v m="${result[mix.probe.wall]}" -v mf="${result[mix.floor.wall]}" -v mh="${result[mix.hashmap.wall]}" \
    -v s="${result[scan.probe.wall]}" -v sf="${result[scan.floor.wall]}" \
    -v q="${result[quiet.probe.wall]}" -v qf="${result[quiet.floor.wall]}" -v n="$frames" 'BEGIN {
    printf "probe ns per frame, whole process: mix %.1f, scan %.1f, quiet %.1f; above the floor: mix %.1f, scan %.1f, quiet %.1f\n",
        m / n, s / n, q / n, (m - mf) / n, (s - sf) / n, (q - qf) / n
    printf "mix: probe %.2f x the hash-map loop, %.2f x the floor; scan: probe %.2f x the floor\n", m / mh, m / mf, s / sf
}'
awk -v s="${result[scan.probe.rss]}" -v q="${result[quiet.probe.rss]}" -v m="${result[mix.probe.rss]}" 'BEGIN {
    printf "probe peak RSS: quiet %d KB, mix %d KB, scan %d KB (scan/quiet %.2f)\n", q, m, s, s / q }'

# One untimed run per trace with a receiver, to see that the probe counted
# every IPv4 byte (the biggest protocol entry, so in every report), and the
# worst interval: the arrival gap between two reports over the frames between,
# against the mean gap (pinned to the CPU of the timed runs when one is given).
# On the scan a few bytes can be missing: with the pools at their bound a new
# key evicts the smallest record, which may be one counted moments before.
echo
echo "== check runs (untimed): reports received, IPv4 bytes counted vs generated, slowest interval"
for t in mix scan quiet; do
    rm -f "$tmp/sink.port"
    "$sink" -v -idle 3 -portfile "$tmp/sink.port" 127.0.0.1 0 >"$tmp/$t.reports" &
    sink_pid=$!
    for ((i = 0; i < 100; i++)); do [[ -s $tmp/sink.port ]] && break; sleep 0.05; done
    [[ -s $tmp/sink.port ]] || { echo "replay_bench: report_sink did not start" >&2; exit 1; }
    sink_port=$(cat "$tmp/sink.port")
    pin=(); [[ -n $cpu ]] && pin=(taskset -c "$cpu")
    "${pin[@]}" "$probe" -read "$tmp/$t.pcap" 127.0.0.1 -port "$sink_port" >"$tmp/$t.out" 2>"$tmp/$t.err"
    wait "$sink_pid" || { echo "replay_bench: report_sink failed on $t" >&2; exit 1; }
    sink_pid=
    want=$(sed -n 's/.*wire bytes: ipv4 \([0-9]*\).*/\1/p' "$tmp/$t.gen")
    awk -v t=$t -v want="$want" -v per="$fps" '
        /^report/ {
            n++
            for (i = 1; i <= NF; i++) {
                if ($i ~ /^1:2048=/) { split($i, a, "="); got += a[2] }
                if ($i ~ /^rx=/) { rx = substr($i, 4) + 0 }
            }
            # The first report follows the first frame; each later one a full interval.
            if (n >= 2 && rx - prev > worst) worst = rx - prev
            if (n == 1) first = rx
            prev = rx
        }
        END {
            mean = n >= 2 ? (prev - first) / (n - 1) : 0
            printf "%-6s %d reports; IPv4 bytes %s of %s (%s); slowest interval %.1f ns per frame, %.2f x the mean (%.1f)\n",
                t, n, got, want, (got == want) ? "all" : "short by " (want - got), worst * 1e9 / per,
                (mean > 0 ? worst / mean : 0), mean * 1e9 / per
        }' "$tmp/$t.reports"
    if [[ -s $tmp/$t.err ]]; then
        echo "       probe standard error: $(wc -l <"$tmp/$t.err") lines, first: $(head -1 "$tmp/$t.err")"
    fi
done
# What a closed port does: on Linux an unconnected UDP socket gets no error back.
"$probe" -read "$tmp/quiet.pcap" 127.0.0.1 -port "$port" >/dev/null 2>"$tmp/closed.err" || true
echo "reports to a closed port: $(wc -l <"$tmp/closed.err") lines on standard error"
