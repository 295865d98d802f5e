#!/usr/bin/env bash
# Builds the release configuration's simulated devices and runs them; the
# arguments go to devsim (`bash scripts/devsim.sh --help` lists them), e.g.
#   bash scripts/devsim.sh --count 2 --base-id 1001           # connect to a gateway on this machine
#   bash scripts/devsim.sh --listen 51211 --base-id 1001      # wait at 127.1.0.1:51211 for the gateway to dial
set -euo pipefail
source "$(dirname "$0")/env.sh"
dir="$RELVANE_ROOT/build/release"
cmake -S "$RELVANE_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
# The build's progress goes to standard error, so that devsim's own output
# stays alone on standard output.
[ -x "$dir/devsim" ] || echo "Building devsim (the first time takes a few minutes; see README.md)" >&2
cmake --build "$dir" -j "$JOBS" --target devsim_tool >&2
exec "$dir/devsim" "$@"
