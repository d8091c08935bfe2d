#!/usr/bin/env bash
# Byte-for-byte comparison of the report datagrams of two probe builds, on capture files and generated traces.
set -euo pipefail

usage() {
    cat <<EOF2
usage: bench/compare_reports.sh -a OLD_BUILD_DIR -b NEW_BUILD_DIR [-n FRAMES] [CAPTURE ...]
Runs probe -read of both builds on every CAPTURE (default: every capture of the shared
corpus beside the project) and on a mixed, a scan and a quiet trace of FRAMES frames
(default 400000) from gen_trace; report_sink -x takes each datagram whole, and the two
builds' datagrams must be equal byte for byte. Prints one line per input.
EOF2
}

here=$(cd "$(dirname "$0")" && pwd)
old= new= frames=400000
while getopts "a:b:n:h" opt; do
    case $opt in
    a) old=$OPTARG ;;
    b) new=$OPTARG ;;
    n) frames=$OPTARG ;;
    h) usage; exit 0 ;;
    *) usage; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
[[ -n $old && -n $new ]] || { usage; exit 2; }
for p in "$old/src/probe" "$new/src/probe" "$new/bench/report_sink" "$new/bench/gen_trace"; do
    [[ -x $p ]] || { echo "compare_reports: $p not built" >&2; exit 1; }
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/compare_reports.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
captures=("$@")
if [[ ${#captures[@]} == 0 ]]; then
    shopt -s nullglob
    captures=("$here"/../../shared/pcaps/*)
fi
"$new/bench/gen_trace" -n "$frames" --fps 100000 -w "$tmp/mix.pcap" 2>/dev/null
"$new/bench/gen_trace" -n "$frames" --fps 100000 --scan -w "$tmp/scan.pcap" 2>/dev/null
"$new/bench/gen_trace" -n "$frames" --fps 100000 --hosts4 8 --hosts6 4 --ports 8 -w "$tmp/quiet.pcap" 2>/dev/null
captures+=("$tmp/mix.pcap" "$tmp/scan.pcap" "$tmp/quiet.pcap")

# The sink takes a port the kernel hands out and says which; a sink that
# could not listen fails the comparison rather than compare two empty sets.
reports() { # build capture out
    rm -f "$tmp/port"
    "$new/bench/report_sink" -x -idle 1 -portfile "$tmp/port" 127.0.0.1 0 >"$3" &
    local sink=$! i
    for ((i = 0; i < 100; i++)); do [[ -s $tmp/port ]] && break; sleep 0.05; done
    [[ -s $tmp/port ]] || { echo "compare_reports: report_sink did not start" >&2; exit 1; }
    "$1/src/probe" -read "$2" 127.0.0.1 -port "$(cat "$tmp/port")" >/dev/null 2>&1 || true
    wait "$sink" || { echo "compare_reports: report_sink failed on $2" >&2; exit 1; }
}

same=0 differ=0 datagrams=0
for c in "${captures[@]}"; do
    reports "$old" "$c" "$tmp/old"
    reports "$new" "$c" "$tmp/new"
    n=$(wc -l <"$tmp/old")
    if cmp -s "$tmp/old" "$tmp/new"; then
        same=$((same + 1)); datagrams=$((datagrams + n))
        echo "same    $n datagrams  $(basename "$c")"
    else
        differ=$((differ + 1))
        echo "DIFFER  $n against $(wc -l <"$tmp/new") datagrams  $(basename "$c")"
    fi
done
echo "$same inputs with byte-identical reports ($datagrams datagrams), $differ differing"
[[ $differ == 0 ]]
