#!/usr/bin/env bash
# `vantorel analyze --pcap` over a large real MQTT capture with the mqtt
# package, against tshark's MQTT dissector over the same file in the same
# run: messages/s and MB/s, and their ratio.
#
# The capture is made here, inside a private network namespace (its own
# loopback, so the broker's fixed port cannot collide with anything):
# Mosquitto on 1883, a mosquitto_sub subscriber at QoS 1 and mosquitto_pub
# publishers (QoS 0 and QoS 1, line mode: one connection, many messages)
# until tcpdump has written at least SIZE_MB.
#
#   bench/analyze_mqtt.sh [BUILD_DIR] [SIZE_MB]
#
# BUILD_DIR: a Release build with vantorel and plugin_mqtt built (default
# build-release). Needs root (namespace, capture), tcpdump and tshark (with
# capinfos). The broker and its clients are benchmark-only: when missing
# they are installed here with apt-get (mosquitto, mosquitto-clients).
set -euo pipefail

name=analyze_mqtt
proto=mqtt
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build-release}" && pwd)
size_mb=${2:-50}
# shellcheck source=bench/capture_lib.sh
. "$here/capture_lib.sh"
preflight "$proto"
install_missing mosquitto=mosquitto mosquitto-clients=mosquitto_pub

work=$(mktemp -d /tmp/vtl-bench-messaging-XXXXXX)
[ -n "${VTL_BENCH_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT  # VTL_BENCH_KEEP=1 keeps the capture
pcap=$work/$proto.pcap

# 1,000 JSON lines of about 100 bytes: every line is one message.
/usr/bin/python3 - "$work/lines.txt" <<'EOF'
import sys
with open(sys.argv[1], "w") as f:
    for i in range(1000):
        f.write('{"sensor":"s-%04d","temp":%d.%d,"unit":"C","site":"paris","ok":true}\n' % (i, 15 + i % 20, i % 10))
EOF

capture() {
  local port=1883
  printf 'listener 1883 127.0.0.1\nallow_anonymous true\npersistence false\n' >"$work/mosquitto.conf"
  mosquitto -c "$work/mosquitto.conf" >"$work/broker.log" 2>&1 &
  broker=$! dump='' consumer=''
  trap 'kill $consumer $dump $broker 2>/dev/null || true' EXIT
  wait_port "$port"
  start_dump "$pcap" "tcp port $port"
  mosquitto_sub -h 127.0.0.1 -q 1 -t 'bench/#' >/dev/null &
  consumer=$!
  sleep 0.5
  local want=$((size_mb * 1000 * 1000))
  while [ "$(file_size "$pcap")" -lt "$want" ]; do
    mosquitto_pub -h 127.0.0.1 -q 1 -t bench/qos1 -l <"$work/lines.txt"
    mosquitto_pub -h 127.0.0.1 -q 0 -t bench/qos0 -l <"$work/lines.txt"
  done
  sleep 0.5
  kill "$consumer" 2>/dev/null || true
  wait "$consumer" 2>/dev/null || true
  consumer=
  stop_dump "$pcap"
  dump=
}
export -f capture
export work pcap size_mb proto
echo "capturing at least ${size_mb} MB of MQTT on a private loopback..." >&2
in_namespace capture

packets=$(capinfos -M -c "$pcap" | awk -F: '/Number of packets/ {gsub(/ /, "", $2); print $2}')
bytes=$(file_size "$pcap")
echo "capture: $packets packets, $((bytes / 1000000)) MB" >&2

# --- The runs ------------------------------------------------------------
mkdir -p "$work/run/rules"
cp -r "$plugins/$proto" "$work/run/$proto"
cat >"$work/run/rules/main.vtl" <<'EOF'
rule "never" do on "messaging.message" when messaging.destination == "none" emit "bench.none" do message = "never" end end
EOF
cat >"$work/run/vantorel.json" <<EOF
{"rules": ["rules/main.vtl"], "plugins": ["$work/run"], "sensor_id": "bench"}
EOF

# Messages in the file: publishes and deliveries as tshark counts them (not timed).
filter=mqtt
messages=$(tshark -n -r "$pcap" -Y 'mqtt.msgtype == 3' -T fields -e frame.number | wc -l)

cat "$pcap" >/dev/null  # page cache warm for every run
analyze=$(cd "$work/run" && seconds "$vantorel" analyze --pcap "$pcap")
grep -E 'WARN|ERROR' "$work/last.err" | head -5 >&2 || true
tshark_s=$(seconds tshark -n -r "$pcap" -Y "$filter")
analyze_cpu=$(cd "$work/run" && cpu_seconds "$vantorel" analyze --pcap "$pcap")
tshark_cpu=$(cpu_seconds tshark -n -r "$pcap" -Y "$filter")

report() {  # name seconds
  printf '%-26s %8.3f s %12.0f messages/s %9.1f MB/s\n' "$1" "$2" \
    "$(calc "$messages / $2")" "$(calc "$bytes / 1000000 / $2")"
}
printf 'file: %s packets, %s messages, %.1f MB\n' "$packets" "$messages" "$(calc "$bytes / 1000000")"
report "vantorel analyze --pcap" "$analyze"
report "tshark -Y $filter" "$tshark_s"
printf 'analyze vs tshark: %.1fx faster\n' "$(calc "$tshark_s / $analyze")"
printf 'CPU seconds: analyze %.3f, tshark %.3f (%.1fx)\n' "$analyze_cpu" "$tshark_cpu" \
  "$(calc "$tshark_cpu / $analyze_cpu")"
