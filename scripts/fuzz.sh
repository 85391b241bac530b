#!/usr/bin/env bash
# Builds the fuzzers with clang (build-fuzz) and runs them for a bounded time: the protocol
# fuzzer for the seconds given, over a copy of the committed corpus, then the connection layer's
# send scheduler fuzzer for a third of them, from nothing. Fails on any crash, sanitizer report or
# broken invariant.
#
#   scripts/fuzz.sh [seconds]     (default 60)
#
# A failing input is left as build-fuzz/artifacts/crash-* (or leak-*, timeout-*, oom-*); replay it
# with: build-fuzz/fuzz/protocol_fuzzer <file> (or send_scheduler_fuzzer, as the line before it
# says)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
build="$root/build-fuzz"

if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
  echo "usage: $0 [seconds]" >&2
  exit 2
fi
if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ is needed (apt-get install clang)" >&2
  exit 2
fi

echo "== configure and build the fuzzer in $build"
cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMIRA_BUILD_TESTS=OFF -DVELMIRA_WERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target protocol_fuzzer send_scheduler_fuzzer

# The fuzzer adds what it finds to its working corpus; the committed one stays as it is.
work="$build/corpus"
artifacts="$build/artifacts"
rm -rf "$work" "$artifacts"
mkdir -p "$work" "$artifacts"
cp "$root/fuzz/corpus/"* "$work/"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
status=0
echo "== protocol_fuzzer for ${seconds}s"
"$build/fuzz/protocol_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$artifacts/" "$work" || status=$?
scheduler_seconds=$(((seconds + 2) / 3))
scheduler_work="$build/corpus-send-scheduler"
rm -rf "$scheduler_work"
mkdir -p "$scheduler_work"
if [ "$status" -eq 0 ]; then
  echo "== send_scheduler_fuzzer for ${scheduler_seconds}s"
  "$build/fuzz/send_scheduler_fuzzer" -max_total_time="$scheduler_seconds" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/" "$scheduler_work" ||
    status=$?
fi

if [ "$status" -ne 0 ] || compgen -G "$artifacts/*" >/dev/null; then
  echo "fuzz: FAILED (exit $status); inputs in $artifacts:" >&2
  ls -l "$artifacts" >&2 || true
  exit 1
fi
echo "fuzz: no crash in ${seconds}s (protocol) and ${scheduler_seconds}s (send scheduler)"
