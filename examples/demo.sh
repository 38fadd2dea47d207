#!/usr/bin/env bash
# The demo, in two parts.
#
# 1. The product path on a real capture: the event service (`run`) and the
#    analyzer (`analyze --pcap`) on examples/shop.pcap, a small shop's traffic
#    recorded between real servers and clients (made by
#    examples/capture/make_shop_capture.sh): HTTP with a slow and a failing
#    endpoint, DNS with an NXDOMAIN, PostgreSQL with a duplicate key. The
#    parser packages turn it into observations, examples/rules/shop.vtl into
#    events; then `status` and `events` ask the running service, which is
#    stopped at the end.
# 2. Ten minutes of the same shop's observations (examples/observations.ndjson)
#    replayed through windowed and lifecycle rules (examples/rules/demo.vtl).
#
#   examples/demo.sh [BINARY] [PLUGIN_DIR]
set -euo pipefail
bin=$(realpath "${1:-build-release/vantorel}")
plugins=$(realpath "${2:-$(dirname "$bin")/plugins}")
here=$(cd "$(dirname "$0")" && pwd)
run=${DEMO_DIR:-$(dirname "$bin")/demo-run}

for p in protocols dns postgresql; do
  [ -f "$plugins/$p/parser.wasm" ] || { echo "demo: parser package $plugins/$p not built" >&2; exit 1; }
done
rm -rf "$run"
mkdir -p "$run/plugins"
cp -r "$here/vantorel.json" "$here/shop.json" "$here/rules" "$here/observations.ndjson" "$run/"
for p in protocols dns postgresql; do cp -r "$plugins/$p" "$run/plugins/"; done
cd "$run"

service=
stop_service() {
  if [ -n "$service" ] && kill -0 "$service" 2>/dev/null; then
    kill -TERM "$service"
    wait "$service" || true
  fi
  service=
}
trap stop_service EXIT

echo "== vantorel check"
"$bin" check --config shop.json
echo "== vantorel run (event service, in the background)"
"$bin" run --config shop.json 2>run.log &
service=$!
for _ in $(seq 100); do
  grep -q "service ready" run.log && break
  kill -0 "$service" 2>/dev/null || { cat run.log >&2; exit 1; }
  sleep 0.1
done
grep -q "service ready" run.log || { echo "demo: the service did not start" >&2; cat run.log >&2; exit 1; }
echo "== vantorel analyze --pcap shop.pcap ($(stat -c %s "$here/shop.pcap") bytes)"
"$bin" analyze --config shop.json --pcap "$here/shop.pcap" 2>analyze.log
# The service commits what the analyzer sent, then delivers it to the file.
want=6
for _ in $(seq 100); do
  [ -f var/events.ndjson ] && [ "$(wc -l < var/events.ndjson)" -ge $want ] && break
  sleep 0.1
done
python3 - <<'PY'
import json
with open("var/events.ndjson") as f:
    events = [json.loads(line) for line in f]
print("%d events:" % len(events))
for e in events:
    fields = e.get("fields") or {}
    print("  %-18s %-8s %s" % (e["rule_id"], e.get("severity", ""),
          " ".join("%s=%s" % (k, fields[k]) for k in sorted(fields))))
PY
# Ready needs a running analyzer; this one ended with its capture, so the
# service is live but not ready.
echo "== vantorel status (excerpt)"
"$bin" status --config shop.json | python3 -c '
import json, sys
s = json.load(sys.stdin)
m = s.get("metrics", {})
print(json.dumps({"live": s.get("live"), "ready": s.get("ready"),
                  "collector_heartbeat_fresh": s.get("collector_heartbeat_fresh"),
                  "events_committed_total": m.get("events_committed_total"),
                  "rules": len(s.get("rules") or [])}))' || true
echo "== vantorel events --limit 5 (newest first)"
"$bin" events --config shop.json --limit 5 | python3 -c '
import datetime, json, sys
d = json.load(sys.stdin)
for e in d["history"]["events"]:
    t = datetime.datetime.fromtimestamp(e["timestamp_ns"] / 1e9, datetime.timezone.utc)
    print("  %s  %-18s %-8s %s" % (t.strftime("%H:%M:%S.%f")[:-3], e["rule_id"], e["severity"], e["name"]))'
stop_service
echo "service stopped"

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
        if e.get("sensor_id") != "demo":
            continue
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
