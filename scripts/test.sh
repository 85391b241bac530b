#!/usr/bin/env bash
# Builds Velmira and runs every test through CTest, then the same suite under AddressSanitizer
# and UndefinedBehaviorSanitizer, a bounded fuzzing run, and the Debian package check.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"
export QT_QPA_PLATFORM=offscreen

# clang and its runtime for the fuzzer; fonts so that the windows lay out their text.
"$root/scripts/setup.sh" clang libclang-rt-14-dev fonts-dejavu-core fonts-liberation

echo "== build and test"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMIRA_WERROR=ON >/dev/null
cmake --build "$root/build" -j"$jobs"
ctest --test-dir "$root/build" --output-on-failure -j"$jobs" --timeout 300

echo "== benchmark, briefly (docs/PERFORMANCE.md has the full run)"
"$root/build/bench/velmira-bench" --quick

echo "== the same tests under the sanitizers"
"$root/scripts/sanitize.sh"

echo "== fuzzing, bounded"
"$root/scripts/fuzz.sh" 60

echo "== Debian package"
"$root/scripts/package-check.sh" "$root/build"
