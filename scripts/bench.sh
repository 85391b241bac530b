#!/usr/bin/env bash
# Builds the server and the load generator in Release (in build-bench) and runs the benchmark.
#   scripts/bench.sh                      100 clients, public text, 10 s measured
#   scripts/bench.sh --quick              a smoke run of a few seconds with 10 clients
#   scripts/bench.sh --mode join-burst    2 clients exchange text while 98 more join at once
#   scripts/bench.sh --mode both --pin    any other velmira-bench options (see --help)
# It prints one JSON line, then a summary; docs/PERFORMANCE.md explains the figures.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-bench"

"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELMIRA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target velmira-bench -j"$(nproc)"
exec "$build/bench/velmira-bench" "$@"
