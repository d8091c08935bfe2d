#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, ASan and UBSan, and runs each for
# FUZZ_SECONDS (default 60) from a copy of its committed seed corpus. Any
# crash, leak or sanitizer report fails the run; the input is kept under
# build/fuzz/crashes/, to be added to the target's corpus once it is fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
dir=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -DPROBE_FUZZ=ON -DPROBE_WERROR=ON \
  -DPROBE_BUILD_TESTS=OFF -DPROBE_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j"$(nproc)"
mkdir -p "$dir/crashes"
status=0
for bin in "$dir"/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin"); corpus=${name#fuzz_}
  work="$dir/work/$corpus"; rm -rf "$work"; mkdir -p "$work"
  cp -r fuzz/corpus/"$corpus"/. "$work"/ 2>/dev/null || true
  dict=(); [ -f fuzz/"$corpus".dict ] && dict=(-dict=fuzz/"$corpus".dict)
  echo "== $name: ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$dir/crashes/$corpus-" \
      "${dict[@]}" "$work" 2>"$dir/$name.log"; then
    echo "$name FAILED:"; tail -n 60 "$dir/$name.log"; status=1
  else
    grep -E 'stat::number_of_executed_units|stat::peak_rss_mb' "$dir/$name.log" | sed "s/^/$name /"
  fi
done
exit $status
