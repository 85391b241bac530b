#!/usr/bin/env bash
# Installs what building and testing Velmira needs on Debian 12, only where it is missing.
#
#   scripts/setup.sh [--run] [PACKAGE...]
#
# With --run, only what building and running the server and the client needs (scripts/run.sh);
# without it, the test tools and libraries too. Further packages named are added to the list.
set -euo pipefail

# Building the programs, and running them: Qt's Spanish translations give the standard buttons
# of the window's dialogs their Spanish captions.
run_packages=(g++ make cmake pkg-config qt6-base-dev libgl-dev libcli11-dev libedit-dev
  liburing-dev qt6-httpserver-dev qt6-websockets-dev qt6-translations-l10n libssl-dev)
# The test suite, the format check, the browser test, and the certificates the page's HTTPS
# tests make.
test_packages=(libgtest-dev libgmock-dev clang-format chromium chromium-driver openssl)

packages=("${run_packages[@]}")
if [ "${1:-}" = --run ]; then
  shift
else
  packages+=("${test_packages[@]}")
fi
packages+=("$@")

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
fi
