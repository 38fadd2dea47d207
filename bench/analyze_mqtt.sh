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

proto=mqtt
build=$(cd "${1:-build-release}" && pwd)
size_mb=${2:-50}
vantorel=$build/vantorel
plugins=$build/plugins
packages="mosquitto mosquitto-clients" tools="mosquitto mosquitto_pub mosquitto_sub"
for tool in tcpdump tshark capinfos unshare ip; do
  command -v "$tool" >/dev/null || { echo "analyze_mqtt: $tool is not installed" >&2; exit 1; }
done
[ -x "$vantorel" ] || { echo "analyze_mqtt: $vantorel not built" >&2; exit 1; }
[ -f "$plugins/$proto/parser.wasm" ] || { echo "analyze_mqtt: plugin_$proto not built" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "analyze_mqtt: needs root for the namespace and the capture" >&2; exit 1; }
missing=
for tool in $tools; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || missing=1
done
if [ -n "$missing" ]; then
  echo "analyze_mqtt: installing the benchmark's broker and clients ($packages) with apt-get..." >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    -o DPkg::Lock::Timeout=600 $packages >&2
  # Packaged services may have started on the host; the benchmark runs its own.
  systemctl stop mosquitto 2>/dev/null || true
fi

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

wait_port() {
  for _ in $(seq 400); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "analyze_mqtt: nothing listens on port $1" >&2
  return 1
}

capture() {
  set -euo pipefail
  ip link set lo up
  local port=1883
  printf 'listener 1883 127.0.0.1\nallow_anonymous true\npersistence false\n' >"$work/mosquitto.conf"
  mosquitto -c "$work/mosquitto.conf" >"$work/broker.log" 2>&1 &
  broker=$! dump= consumer=
  trap 'kill $consumer $dump $broker 2>/dev/null || true' EXIT
  wait_port "$port"
  tcpdump -i lo -s 0 -B 65536 -U -w "$pcap" "tcp port $port" 2>"$work/tcpdump.err" &
  dump=$!
  for _ in $(seq 100); do
    grep -q 'listening on' "$work/tcpdump.err" && break
    sleep 0.05
  done
  mosquitto_sub -h 127.0.0.1 -q 1 -t 'bench/#' >/dev/null &
  consumer=$!
  sleep 0.5
  local want=$((size_mb * 1000 * 1000))
  while [ "$(stat -c %s "$pcap" 2>/dev/null || echo 0)" -lt "$want" ]; do
    mosquitto_pub -h 127.0.0.1 -q 1 -t bench/qos1 -l <"$work/lines.txt"
    mosquitto_pub -h 127.0.0.1 -q 0 -t bench/qos0 -l <"$work/lines.txt"
  done
  sleep 0.5
  kill "$consumer" 2>/dev/null || true
  wait "$consumer" 2>/dev/null || true
  consumer=
  kill -INT "$dump"
  wait "$dump" || true
  dump=
  grep -E 'packets (captured|dropped by kernel)' "$work/tcpdump.err" >&2 || true
}
export -f capture wait_port
export work pcap size_mb proto
echo "capturing at least ${size_mb} MB of MQTT on a private loopback..." >&2
unshare --net bash -c capture

packets=$(capinfos -M -c "$pcap" | awk -F: '/Number of packets/ {gsub(/ /, "", $2); print $2}')
bytes=$(stat -c %s "$pcap")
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

seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>"$work/last.err" || { cat "$work/last.err" >&2; return 1; }
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
# CPU seconds (user and system) of a command: on a shared machine wall
# time says more about the neighbours than about the program.
cpu_seconds() {
  /usr/bin/time -f '%U %S' -o "$work/cpu" "$@" >/dev/null 2>"$work/last.err" ||
    { cat "$work/last.err" >&2; return 1; }
  awk '{ printf "%.3f", $1 + $2 }' "$work/cpu"
}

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
