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

name=analyze_kafka
proto=kafka
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/.." && pwd)
build=$(cd "${1:-build-release}" && pwd)
size_mb=${2:-20}
# shellcheck source=bench/capture_lib.sh
. "$here/capture_lib.sh"
preflight "$proto"
command -v python3 >/dev/null || die "python3 is not installed"
install_missing kcat=kcat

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

capture() {
  local port=9092 b=127.0.0.1:9092
  python3 "$source_dir/tests/data/kafka/kafka_broker.py" 127.0.0.1 "$port" >"$work/broker.log" 2>&1 &
  broker=$! dump=''
  trap 'kill $dump $broker 2>/dev/null || true' EXIT
  wait_port "$port"
  start_dump "$pcap" "tcp port $port"
  local want=$((size_mb * 1000 * 1000)) offset=0 round=0 codec
  while [ "$(file_size "$pcap")" -lt "$want" ]; do
    codec=none
    [ $((round % 2)) -eq 1 ] && codec=gzip
    kcat -b "$b" -P -t orders -p 0 -z "$codec" <"$work/lines.txt"
    kcat -b "$b" -C -t orders -p 0 -o "$offset" -e -q >/dev/null
    offset=$((offset + 1000)) round=$((round + 1))
  done
  echo "$offset" >"$work/records"
  sleep 0.5
  stop_dump "$pcap"
  dump=''
}
export -f capture
export work pcap size_mb proto source_dir
echo "capturing at least ${size_mb} MB of Kafka on a private loopback..." >&2
in_namespace capture

packets=$(capinfos -M -c "$pcap" | awk -F: '/Number of packets/ {gsub(/ /, "", $2); print $2}')
bytes=$(file_size "$pcap")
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
