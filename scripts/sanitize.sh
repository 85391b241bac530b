#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer (build-asan, Debug) and
# runs the test suite under them (all but the soak test). Any sanitizer report fails the run.
# It builds only the programs that suite runs (the target velmira_suite), not the soak test or
# the benchmark.
#
#   scripts/sanitize.sh [--build-only | --test-only]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-asan"
jobs="$(nproc)"
build_step=1
test_step=1
case "${1:-}" in
  "") ;;
  --build-only) test_step=0 ;;
  --test-only) build_step=0 ;;
  *)
    echo "usage: $0 [--build-only | --test-only]" >&2
    exit 2
    ;;
esac

if [ "$build_step" = 1 ]; then
  echo "== configure and build with sanitizers in $build"
  cmake -S "$root" -B "$build" -DVELMIRA_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DVELMIRA_WERROR=ON \
    -DCMAKE_UNITY_BUILD=ON \
    >/dev/null
  cmake --build "$build" -j"$jobs" --target velmira_suite
fi
[ "$test_step" = 1 ] || exit 0

echo "== test with sanitizers"
# Every report goes to a file, and the process that made it aborts. A server binary started by the
# end-to-end and soak tests may report at its exit, after its test has finished with it, so the
# files are looked at once every test has run.
reports="$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:log_path=$reports/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp"
status=0
# Every tier but the soak test, which runs once, unsanitized, in scripts/test.sh.
ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 600 -LE soak || status=$?

if compgen -G "$reports/*" >/dev/null; then
  for report in "$reports"/*; do
    echo "== sanitizer report $report"
    cat "$report"
  done
  echo "sanitize: FAILED: sanitizer reports above" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "sanitize: FAILED: tests failed" >&2
  exit "$status"
fi
echo "sanitize: every test passed without a sanitizer report"
