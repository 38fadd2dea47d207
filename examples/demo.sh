#!/usr/bin/env bash
# The demo: runs the sensor's offline commands on the bundled example.
set -euo pipefail
bin=${1:-build-release/vantorel}
here=$(cd "$(dirname "$0")" && pwd)

echo "== vantorel version"
"$bin" version
echo "== supported platforms (vantorel support)"
"$bin" support | python3 -c 'import json,sys; d=json.load(sys.stdin)
for p in d["matrix"]["platforms"]: print("  %s/%s: %s" % (p["os"], p["arch"], p["status"]))'
