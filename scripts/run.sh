#!/usr/bin/env bash
# Builds the server and the client, then opens the operator window. Arguments go to velmira-server
# (for example: scripts/run.sh --headless --port 2000).
#
# Only what building and running need is installed, and only the two programs are built: the
# test suite is not configured here (scripts/test.sh builds it, in the same build/).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh" --run
# A build/ that scripts/test.sh configured keeps its tests (test.sh turns them on again in one
# that this made): only a new one goes without them.
tests=()
if [ ! -f "$root/build/CMakeCache.txt" ]; then tests=(-DVELMIRA_BUILD_TESTS=OFF); fi
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${tests[@]}" >/dev/null
cmake --build "$root/build" --target velmira-server velmira-client -j"$(nproc)"
exec "$root/build/src/app/velmira-server" "$@"
