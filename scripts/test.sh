#!/usr/bin/env bash
# Builds Velmira and runs its tests.
#
#   scripts/test.sh [--quick] [--with-install]
#
# Without options (what CI runs): the build, every test tier (the soak test once), a brief
# benchmark, the suite again under AddressSanitizer and UndefinedBehaviorSanitizer (soak left
# out), bounded fuzzing, the format check and the Debian package check. The package check's
# steps that install into this system (install, reinstall, remove, purge) run only when CI=true
# or with --with-install; otherwise one line says they were skipped.
#
# --quick: the build, every tier but the soak test, and the format check; what a developer runs
# every hour.
#
# Tiers are CTest labels: unit, widget, process, soak (ctest -L unit, ctest -LE soak...).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"
export QT_QPA_PLATFORM=offscreen

quick=0
install_steps=0
[ "${CI:-}" = true ] && install_steps=1
for argument in "$@"; do
  case "$argument" in
    --quick) quick=1 ;;
    --with-install) install_steps=1 ;;
    -h | --help)
      sed -n '2,15s/^# \{0,1\}//p' "$0"
      exit 0
      ;;
    *)
      echo "test.sh: unknown option $argument (try --help)" >&2
      exit 2
      ;;
  esac
done

started=$SECONDS
step() { printf '== %s (at %d s)\n' "$*" $((SECONDS - started)); }

# Each step's name and seconds, for the table at the end.
step_names=()
step_seconds=()
timings="$(mktemp -d /tmp/velmira-test.XXXXXX)"
trap 'rm -rf "$timings"' EXIT

table() {
  local i
  printf '\n%-60s %8s\n' "step" "seconds"
  for i in "${!step_names[@]}"; do
    printf '%-60s %8s\n' "${step_names[$i]}" "${step_seconds[$i]}"
  done
  printf '%-60s %8d\n' "whole run (steps side by side overlap)" $((SECONDS - started))
}

# timed NAME COMMAND...: runs one step in the foreground.
timed() {
  local name="$1" begin=$SECONDS
  shift
  step "$name"
  "$@"
  step_names+=("$name")
  step_seconds+=($((SECONDS - begin)))
}

# beside NAME COMMAND...: starts one step in the background, its output kept in a file until
# `gather` prints it. Steps started this way must not disturb each other or what runs in front:
# builds and the fuzzer run with a lower priority, so that the tests beside them keep the CPU
# they ask for.
beside_pids=()
beside_names=()
beside() {
  local name="$1" index="${#beside_names[@]}"
  shift
  step "$name (started; its output follows when it ends)"
  (
    begin=$SECONDS
    status=0
    "$@" >"$timings/$index.log" 2>&1 || status=$?
    echo $((SECONDS - begin)) >"$timings/$index.seconds"
    exit "$status"
  ) &
  beside_pids+=($!)
  beside_names+=("$name")
}

# Waits for every step started with `beside`, prints their output in the order they were
# started, and fails when any of them did.
gather() {
  local i status failed=()
  for i in "${!beside_pids[@]}"; do
    status=0
    wait "${beside_pids[$i]}" || status=$?
    printf '== output of: %s (exit status %d)\n' "${beside_names[$i]}" "$status"
    cat "$timings/$i.log"
    step_names+=("${beside_names[$i]} (beside)")
    step_seconds+=("$(cat "$timings/$i.seconds" 2>/dev/null || echo '?')")
    [ "$status" -eq 0 ] || failed+=("${beside_names[$i]}")
  done
  beside_pids=()
  beside_names=()
  if ((${#failed[@]})); then
    table
    printf 'test.sh: FAILED: %s\n' "${failed[@]}" >&2
    exit 1
  fi
}

install_tools() {
  # clang and its runtime for the fuzzer; fonts so that the windows lay out their text.
  if [ "$quick" = 1 ]; then
    "$root/scripts/setup.sh" fonts-dejavu-core fonts-liberation
  else
    "$root/scripts/setup.sh" clang libclang-rt-14-dev fonts-dejavu-core fonts-liberation
  fi
}

build() {
  # Installed under /usr, the prefix a Debian package has: the package check packs this build
  # instead of compiling everything a second time. The programs in the build tree find what they
  # load beside themselves first, so the prefix changes nothing for the tests.
  cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMIRA_WERROR=ON \
    -DCMAKE_UNITY_BUILD=ON -DCMAKE_INSTALL_PREFIX=/usr -DVELMIRA_BUILD_TESTS=ON >/dev/null
  cmake --build "$root/build" -j"$jobs"
}

package_check() {
  local options=()
  [ "$install_steps" = 1 ] && options+=(--with-install)
  "$root/scripts/package-check.sh" "${options[@]}" "$root/build"
}

timed "tools" install_tools
timed "format check" "$root/scripts/format-check.sh"
timed "build" build
timed "tests: unit, widget, process" \
  ctest --test-dir "$root/build" --output-on-failure -j"$jobs" --timeout 300 -LE soak

if [ "$quick" = 1 ]; then
  table
  step "quick run passed"
  exit 0
fi

# The soak test spends its minute mostly waiting on its clients' traffic; the sanitizer build,
# the fuzzer and the package check (lintian, apt) use that minute beside it. The builds and the
# fuzzer yield the CPU to the soak test's server and clients.
beside "the sanitizer build" nice -n 10 "$root/scripts/sanitize.sh" --build-only
beside "fuzzing, bounded" nice -n 10 "$root/scripts/fuzz.sh" 30
beside "Debian package" package_check
timed "tests: soak" ctest --test-dir "$root/build" --output-on-failure --timeout 300 -L soak
gather

# Alone again: the benchmark's figures and the sanitized suite's waits want a quiet machine.
timed "benchmark, briefly (docs/PERFORMANCE.md has the full run)" \
  "$root/build/bench/velmira-bench" --quick
timed "the tests under the sanitizers" "$root/scripts/sanitize.sh" --test-only

table
step "every step passed"
