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

step "tools"
# clang and its runtime for the fuzzer; fonts so that the windows lay out their text.
if [ "$quick" = 1 ]; then
  "$root/scripts/setup.sh" fonts-dejavu-core fonts-liberation
else
  "$root/scripts/setup.sh" clang libclang-rt-14-dev fonts-dejavu-core fonts-liberation
fi

step "format check"
"$root/scripts/format-check.sh"

step "build"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMIRA_WERROR=ON \
  -DCMAKE_UNITY_BUILD=ON -DVELMIRA_BUILD_TESTS=ON >/dev/null
cmake --build "$root/build" -j"$jobs"

step "tests: unit, widget, process"
ctest --test-dir "$root/build" --output-on-failure -j"$jobs" --timeout 300 -LE soak

if [ "$quick" = 1 ]; then
  step "quick run passed"
  exit 0
fi

step "tests: soak"
ctest --test-dir "$root/build" --output-on-failure --timeout 300 -L soak

step "benchmark, briefly (docs/PERFORMANCE.md has the full run)"
"$root/build/bench/velmira-bench" --quick

step "the tests under the sanitizers"
"$root/scripts/sanitize.sh"

step "fuzzing, bounded"
"$root/scripts/fuzz.sh" 30

step "Debian package"
if [ "$install_steps" = 1 ]; then
  "$root/scripts/package-check.sh" --with-install
else
  "$root/scripts/package-check.sh"
fi

step "every step passed"
