#!/usr/bin/env bash
# The demo: replays ten minutes of a small shop's traffic (HTTP with a slow and
# a failing host, DNS, database) through the bundled rules, then summarises the
# events delivered to the event file.
set -euo pipefail
bin=$(realpath "${1:-build-release/vantorel}")
here=$(cd "$(dirname "$0")" && pwd)
run=${DEMO_DIR:-$(dirname "$bin")/demo-run}

rm -rf "$run"
mkdir -p "$run"
cp -r "$here/vantorel.json" "$here/rules" "$here/observations.ndjson" "$run/"
cd "$run"

echo "== vantorel check"
"$bin" check --config vantorel.json
echo "== vantorel replay ($(wc -l < observations.ndjson) observations)"
start=$(date +%s.%N)
"$bin" replay --config vantorel.json --input observations.ndjson
end=$(date +%s.%N)
python3 - "$start" "$end" <<'PY'
import collections, json, sys
counts = collections.Counter()
states = collections.Counter()
with open("var/events.ndjson") as f:
    for line in f:
        e = json.loads(line)
        counts[e["rule_id"]] += 1
        if e.get("alert_state"):
            states[(e["rule_id"], e["alert_state"])] += 1
print("replayed in %.2f s" % (float(sys.argv[2]) - float(sys.argv[1])))
print("events per rule:")
for rule, n in sorted(counts.items()):
    print("  %-20s %d" % (rule, n))
for (rule, state), n in sorted(states.items()):
    print("  %-20s alert %s: %d" % (rule, state, n))
PY
echo "event file: $run/var/events.ndjson"
