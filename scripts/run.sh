#!/usr/bin/env bash
# Builds the server and the client, then opens the operator window. Arguments go to velmira-server
# (for example: scripts/run.sh --headless --port 2000).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" --target velmira-server velmira-client -j"$(nproc)"
exec "$root/build/src/app/velmira-server" "$@"
