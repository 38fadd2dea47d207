#!/usr/bin/env bash
# `vantorel analyze --pcap` over a large Kafka capture with the kafka
# package, against tshark's Kafka dissector over the same file in the same
# run: messages/s and MB/s, and their ratio.
#
# The capture is made here, inside a private network namespace (its own
# loopback, so the broker's fixed port cannot collide with anything): the
# test broker of tests/data/kafka on 9092, kcat producing 1,000 lines at a
# time (every other round gzip-compressed) and a kcat consumer reading each
# round back, until tcpdump has written at least SIZE_MB.
#
#   bench/analyze_kafka.sh [BUILD_DIR] [SIZE_MB]
#
# BUILD_DIR: a Release build with vantorel and plugin_kafka built (default
# build-release). Needs root (namespace, capture), tcpdump, tshark (with
# capinfos) and python3. The client is benchmark-only: when missing it is
# installed here with apt-get (kcat).
set -euo pipefail

proto=kafka
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build-release}" && pwd)
size_mb=${2:-20}
vantorel=$build/vantorel
plugins=$build/plugins
for tool in tcpdump tshark capinfos unshare ip python3; do
  command -v "$tool" >/dev/null || { echo "analyze_kafka: $tool is not installed" >&2; exit 1; }
done
[ -x "$vantorel" ] || { echo "analyze_kafka: $vantorel not built" >&2; exit 1; }
[ -f "$plugins/$proto/parser.wasm" ] || { echo "analyze_kafka: plugin_$proto not built" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "analyze_kafka: needs root for the namespace and the capture" >&2; exit 1; }
if ! command -v kcat >/dev/null; then
  echo "analyze_kafka: installing the benchmark's client (kcat) with apt-get..." >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    -o DPkg::Lock::Timeout=600 kcat >&2
fi

work=$(mktemp -d /tmp/vtl-bench-kafka-XXXXXX)
[ -n "${VTL_BENCH_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT  # VTL_BENCH_KEEP=1 keeps the capture
pcap=$work/$proto.pcap

# 1,000 JSON lines of about 100 bytes: every line is one record.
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
  echo "analyze_kafka: nothing listens on port $1" >&2
  return 1
}

capture() {
  set -euo pipefail
  ip link set lo up
  local port=9092 b=127.0.0.1:9092
  python3 "$source_dir/tests/data/kafka/kafka_broker.py" 127.0.0.1 "$port" >"$work/broker.log" 2>&1 &
  broker=$! dump=
  trap 'kill $dump $broker 2>/dev/null || true' EXIT
  wait_port "$port"
  tcpdump -i lo -s 0 -B 65536 -U -w "$pcap" "tcp port $port" 2>"$work/tcpdump.err" &
  dump=$!
  for _ in $(seq 100); do
    grep -q 'listening on' "$work/tcpdump.err" && break
    sleep 0.05
  done
  local want=$((size_mb * 1000 * 1000)) offset=0 round=0 codec
  while [ "$(stat -c %s "$pcap" 2>/dev/null || echo 0)" -lt "$want" ]; do
    codec=none
    [ $((round % 2)) -eq 1 ] && codec=gzip
    kcat -b "$b" -P -t orders -p 0 -z "$codec" <"$work/lines.txt"
    kcat -b "$b" -C -t orders -p 0 -o "$offset" -e -q >/dev/null
    offset=$((offset + 1000)) round=$((round + 1))
  done
  echo "$offset" >"$work/records"
  sleep 0.5
  kill -INT "$dump"
  wait "$dump" || true
  dump=
  grep -E 'packets (captured|dropped by kernel)' "$work/tcpdump.err" >&2 || true
}
export -f capture wait_port
export work pcap size_mb proto source_dir
echo "capturing at least ${size_mb} MB of Kafka on a private loopback..." >&2
unshare --net bash -c capture

packets=$(capinfos -M -c "$pcap" | awk -F: '/Number of packets/ {gsub(/ /, "", $2); print $2}')
bytes=$(stat -c %s "$pcap")
echo "capture: $packets packets, $((bytes / 1000000)) MB" >&2

# --- The runs ------------------------------------------------------------
mkdir -p "$work/run/rules"
cp -r "$plugins/$proto" "$work/run/$proto"
cat >"$work/run/rules/main.vtl" <<'EOF'
rule "never" do on "messaging.transaction" when messaging.destination == "none" emit "bench.none" do message = "never" end end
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

# Records in the file: each line produced once and fetched once (not timed).
filter=kafka
messages=$(($(cat "$work/records") * 2))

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
