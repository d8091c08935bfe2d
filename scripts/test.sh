#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice: in the
# normal optimised build and in the ASan+UBSan build, warnings as errors.
# Live-capture tests need root (they make their own network namespaces);
# without it they skip, except under CI=true, where a skip is a failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
run() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DPROBE_WERROR=ON "$@"
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 900
}
run build/normal
run build/sanitize -DPROBE_SANITIZE=ON -DPROBE_BUILD_BENCH=OFF
[ -x scripts/fuzz.sh ] && scripts/fuzz.sh
echo "all tests passed"
