#!/usr/bin/env bash
# The main job on one machine: builds if needed, starts the viewer in the
# foreground and the probe on the default interface sending to it on
# 127.0.0.1, and stops the probe when the viewer exits (q or Ctrl-C).
# Arguments are probe options, e.g. -interface eth1 or -interval 2000.
# The probe sends from source port 7300; a -source-port among the
# arguments takes its place (-source-port 0: one the system chooses).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  # Opening a capture needs root.
  command -v sudo >/dev/null || { echo "run.sh: run it as root (opening a capture needs root)" >&2; exit 1; }
  exec sudo -- "$0" "$@"
fi
scripts/install-deps.sh
dir=build/normal
[ -f "$dir/CMakeCache.txt" ] || cmake -S . -B "$dir" >/dev/null
cmake --build "$dir" -j"$(nproc)" --target probe probeview >/dev/null

port=7288
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case ${args[$i]} in -por*) port=${args[$((i + 1))]:-$port} ;; esac
done

log=$(mktemp -t probe.XXXXXX.log)
# The same port every run, as an installed probe keeps it; the arguments
# come after it, so that a -source-port there is the one taken.
"$dir/src/probe" -source-port 7300 "$@" 127.0.0.1 >"$log" 2>&1 &
probe_pid=$!
stop_probe() {
  kill "$probe_pid" 2>/dev/null || true
  wait "$probe_pid" 2>/dev/null || true
  echo "probe output: $log"
}
trap stop_probe EXIT

# Give the probe a moment to open the capture; show why when it could not.
for _ in 1 2 3 4 5 6 7 8 9 10; do
  grep -q "probe started" "$log" && break
  kill -0 "$probe_pid" 2>/dev/null || { cat "$log" >&2; exit 1; }
  sleep 0.2
done
"$dir/probeview/probeview" -port "$port"
