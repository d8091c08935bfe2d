#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, ASan and UBSan, and runs each for
# FUZZ_SECONDS (default 60) from a copy of its committed seed corpus, with
# the flags of fuzz/<name>.options if there is one (one flag a line, such as
# -max_len=N). FUZZ_TARGETS, a list of names such as "node frame", runs only
# those. Any crash, leak or sanitizer report fails the run; the input is kept
# under build/fuzz/crashes/, to be added to the target's corpus once it is
# fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
only=${FUZZ_TARGETS:-}
dir=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -DPROBE_FUZZ=ON -DPROBE_WERROR=ON \
  -DPROBE_BUILD_TESTS=OFF -DPROBE_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j"$(nproc)"
mkdir -p "$dir/crashes"
status=0
for bin in "$dir"/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin"); corpus=${name#fuzz_}
  if [ -n "$only" ] && [[ " $only " != *" $corpus "* ]]; then continue; fi
  work="$dir/work/$corpus"; rm -rf "$work"; mkdir -p "$work"
  cp -r fuzz/corpus/"$corpus"/. "$work"/ 2>/dev/null || true
  dict=(); [ -f fuzz/"$corpus".dict ] && dict=(-dict=fuzz/"$corpus".dict)
  opts=(); [ -f fuzz/"$corpus".options ] && mapfile -t opts < <(grep -v -e '^#' -e '^$' fuzz/"$corpus".options)
  echo "== $name: ${seconds}s ${opts[*]}"
  if ! "$bin" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$dir/crashes/$corpus-" \
      "${dict[@]}" "${opts[@]}" "$work" 2>"$dir/$name.log"; then
    echo "$name FAILED:"; tail -n 60 "$dir/$name.log"; status=1
  else
    grep -E 'DONE|stat::number_of_executed_units|stat::peak_rss_mb' "$dir/$name.log" | sed "s/^/$name /"
  fi
done
exit $status
