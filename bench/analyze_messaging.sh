#!/usr/bin/env bash
# `vantorel analyze --pcap` over a large real MQTT or AMQP capture with the
# messaging packages, against tshark's dissector of the same protocol over
# the same file in the same run: messages/s and MB/s, and their ratio.
#
# The capture is made here, inside a private network namespace (its own
# loopback, so the brokers' fixed ports cannot collide with anything):
#   mqtt: Mosquitto on 1883; a mosquitto_sub subscriber and mosquitto_pub
#         publishers (QoS 0 and QoS 1, line mode: one connection, many
#         messages) until tcpdump has written at least SIZE_MB.
#   amqp: RabbitMQ on 5672 (a private node in the work directory); an
#         amqp-consume consumer and amqp-publish in line mode.
#
#   bench/analyze_messaging.sh PROTOCOL [BUILD_DIR] [SIZE_MB]
#
# BUILD_DIR: a Release build with vantorel and the plugin packages built
# (default build-release). Needs root (namespace, capture), tcpdump and
# tshark (with capinfos). The brokers and their clients are benchmark-only:
# missing ones are installed here with apt-get (mosquitto and
# mosquitto-clients, or rabbitmq-server and amqp-tools).
set -euo pipefail

proto=${1:?usage: analyze_messaging.sh mqtt|amqp [BUILD_DIR] [SIZE_MB]}
build=$(cd "${2:-build-release}" && pwd)
size_mb=${3:-50}
vantorel=$build/vantorel
plugins=$build/plugins
case "$proto" in
  mqtt) packages="mosquitto mosquitto-clients" tools="mosquitto mosquitto_pub mosquitto_sub" ;;
  amqp) packages="rabbitmq-server amqp-tools" tools="rabbitmq-server amqp-publish amqp-consume" ;;
  *) echo "analyze_messaging: protocol must be mqtt or amqp" >&2; exit 1 ;;
esac
for tool in tcpdump tshark capinfos unshare ip; do
  command -v "$tool" >/dev/null || { echo "analyze_messaging: $tool is not installed" >&2; exit 1; }
done
[ -x "$vantorel" ] || { echo "analyze_messaging: $vantorel not built" >&2; exit 1; }
[ -f "$plugins/$proto/parser.wasm" ] || { echo "analyze_messaging: plugin_$proto not built" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "analyze_messaging: needs root for the namespace and the capture" >&2; exit 1; }
missing=
for tool in $tools; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || missing=1
done
if [ -n "$missing" ]; then
  echo "analyze_messaging: installing the benchmark's broker and clients ($packages) with apt-get..." >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    -o DPkg::Lock::Timeout=600 $packages >&2
  # Packaged services may have started on the host; the benchmark runs its own.
  systemctl stop mosquitto rabbitmq-server 2>/dev/null || true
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
  echo "analyze_messaging: nothing listens on port $1" >&2
  return 1
}

capture() {
  set -euo pipefail
  ip link set lo up
  local port
  if [ "$proto" = mqtt ]; then
    port=1883
    printf 'listener 1883 127.0.0.1\nallow_anonymous true\npersistence false\n' >"$work/mosquitto.conf"
    mosquitto -c "$work/mosquitto.conf" >"$work/broker.log" 2>&1 &
  else
    port=5672
    export RABBITMQ_MNESIA_BASE=$work/mnesia RABBITMQ_LOG_BASE=$work/log
    export RABBITMQ_CONFIG_FILE=$work/rabbitmq RABBITMQ_ENABLED_PLUGINS_FILE=$work/plugins
    export RABBITMQ_NODENAME=bench@localhost HOME=$work
    printf 'listeners.tcp.1 = 127.0.0.1:5672\nloopback_users = none\n' >"$work/rabbitmq.conf"
    echo '[].' >"$work/plugins"
    /usr/sbin/rabbitmq-server >"$work/broker.log" 2>&1 &
  fi
  broker=$! dump= consumer=
  trap 'kill $consumer $dump 2>/dev/null || true; kill $broker 2>/dev/null || true; pkill -P $broker 2>/dev/null || true' EXIT
  wait_port "$port"
  tcpdump -i lo -s 0 -B 65536 -U -w "$pcap" "tcp port $port" 2>"$work/tcpdump.err" &
  dump=$!
  for _ in $(seq 100); do
    grep -q 'listening on' "$work/tcpdump.err" && break
    sleep 0.05
  done
  if [ "$proto" = mqtt ]; then
    mosquitto_sub -h 127.0.0.1 -q 1 -t 'bench/#' >/dev/null &
  else
    amqp-declare-queue -s 127.0.0.1 -q bench.q >/dev/null
    amqp-consume -s 127.0.0.1 -q bench.q -p 100 cat >/dev/null &
  fi
  consumer=$!
  sleep 0.5
  local want=$((size_mb * 1000 * 1000))
  while [ "$(stat -c %s "$pcap" 2>/dev/null || echo 0)" -lt "$want" ]; do
    if [ "$proto" = mqtt ]; then
      mosquitto_pub -h 127.0.0.1 -q 1 -t bench/qos1 -l <"$work/lines.txt"
      mosquitto_pub -h 127.0.0.1 -q 0 -t bench/qos0 -l <"$work/lines.txt"
    else
      amqp-publish -s 127.0.0.1 -r bench.q -l <"$work/lines.txt"
    fi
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
echo "capturing at least ${size_mb} MB of $proto on a private loopback..." >&2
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

# Messages in the file: publishes and deliveries as tshark counts them (not timed).
if [ "$proto" = mqtt ]; then
  filter=mqtt
  messages=$(tshark -n -r "$pcap" -Y 'mqtt.msgtype == 3' -T fields -e frame.number | wc -l)
else
  filter=amqp
  messages=$(tshark -n -r "$pcap" -Y 'amqp.method.class == 60 && (amqp.method.method == 40 || amqp.method.method == 60)' -T fields -e frame.number | wc -l)
fi

cat "$pcap" >/dev/null  # page cache warm for every run
analyze=$(cd "$work/run" && seconds "$vantorel" analyze --pcap "$pcap")
grep -E 'WARN|ERROR' "$work/last.err" | head -5 >&2 || true
tshark_s=$(seconds tshark -n -r "$pcap" -Y "$filter")

report() {  # name seconds
  printf '%-26s %8.3f s %12.0f messages/s %9.1f MB/s\n' "$1" "$2" \
    "$(calc "$messages / $2")" "$(calc "$bytes / 1000000 / $2")"
}
printf 'file: %s packets, %s messages, %.1f MB\n' "$packets" "$messages" "$(calc "$bytes / 1000000")"
report "vantorel analyze --pcap" "$analyze"
report "tshark -Y $filter" "$tshark_s"
printf 'analyze vs tshark: %.1fx faster\n' "$(calc "$tshark_s / $analyze")"
