#!/usr/bin/env bash
# Checks that every C++ file in the repository is formatted as .clang-format says. Lists the files
# that are not and exits 1; `clang-format -i FILE...` mends them.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
command -v clang-format >/dev/null || { echo "format-check: clang-format is not installed" >&2; exit 1; }

mapfile -t files < <(git ls-files '*.cpp' '*.h')
# One run over every file; each complaint starts with the file's name.
mapfile -t unformatted < <(clang-format --dry-run "${files[@]}" 2>&1 |
  sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: warning: .*/\1/p' | sort -u)
if ((${#unformatted[@]})); then
  echo "format-check: not formatted as .clang-format says (clang-format -i mends them):" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  exit 1
fi
echo "format-check: ${#files[@]} files formatted"
