#!/usr/bin/env bash
# Builds the release configuration and runs the gateway with the shipped
# configuration file (config/config.json, or the file RELVANE_CONFIG names). When
# the certificate directory holds no server certificate yet, a CA and a server
# certificate for localhost and 127.0.0.1 are created first, answering the
# certificate dialogue with its defaults.
set -euo pipefail
source "$(dirname "$0")/env.sh"
# Only the gateway itself: running it needs neither the tests nor the tools.
dir="$RELVANE_ROOT/build/release"
cmake -S "$RELVANE_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
[ -x "$dir/relvane" ] || echo "Building the gateway with $JOBS jobs (the first build takes a while; see README.md)"
cmake --build "$dir" -j "$JOBS" --target relvane
bin="$dir/relvane"

config="${RELVANE_CONFIG:-$RELVANE_ROOT/config/config.json}"

paths="$(/usr/bin/python3 - "$config" <<'PY'
import json, os, sys
path = os.path.abspath(sys.argv[1])
with open(path) as f:
    conf = {k.lower(): v for k, v in json.load(f).items()}
cert = {k.lower(): v for k, v in conf.get("cert", {}).items()}
d = cert.get("dir", "")
print(d if d.startswith("/") else os.path.normpath(os.path.join(os.path.dirname(path), d)))
print(cert.get("server_cert", ""))
PY
)"
dir="$(sed -n 1p <<<"$paths")"
server_cert="$(sed -n 2p <<<"$paths")"
if [ ! -f "$dir/$server_cert" ]; then
  echo "Creating a CA and a server certificate for localhost in $dir"
  mkdir -p "$dir"
  # CA subject (5 defaults), CA years, same subject as the CA, common name,
  # DNS names, IPv4 addresses, server years.
  printf '\n\n\n\n\n\n\nlocalhost\ny\nlocalhost\n\ny\n127.0.0.1\n\n\n' | "$bin" -c -f "$config" >/dev/null
fi
exec "$bin" -f "$config" "$@"
