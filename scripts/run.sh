#!/usr/bin/env bash
# Builds the release configuration and runs the gateway.
set -euo pipefail
source "$(dirname "$0")/env.sh"
bash "$RELVANE_ROOT/scripts/build.sh" release
exec "$RELVANE_ROOT/build/release/relvane" "$@"
