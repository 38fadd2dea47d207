#!/usr/bin/env bash
# `vantorel analyze --pcap` over a real HTTP/1.1 capture, against tshark's
# HTTP dissector over the same file and against reading the file alone.
#
# The capture is made here, inside a private network namespace (its own
# loopback, so the fixed port cannot collide with anything on the host):
# python3's http.server (HTTP/1.1, keep-alive) serves a text file of short
# lines on port 19090, the demonstration TCP parser's route, and ab loads it
# until tcpdump has written at least SIZE_MB.
#
#   bench/analyze_pcap.sh [BUILD_DIR] [SIZE_MB]
#
# BUILD_DIR: a Release build with vantorel and plugin_packages built
# (default build-release). Needs root (namespace, capture), tcpdump, tshark
# (with capinfos), curl and python3.
set -euo pipefail

build=$(cd "${1:-build-release}" && pwd)
size_mb=${2:-100}
vantorel=$build/vantorel
plugins=$build/plugins
for tool in tcpdump tshark capinfos curl unshare ip; do
  command -v "$tool" >/dev/null || { echo "analyze_pcap: $tool is not installed" >&2; exit 1; }
done
[ -x "$vantorel" ] || { echo "analyze_pcap: $vantorel not built" >&2; exit 1; }
[ -f "$plugins/demo_tcp/parser.wasm" ] || { echo "analyze_pcap: plugin_packages not built" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "analyze_pcap: needs root for the namespace and the capture" >&2; exit 1; }

work=$(mktemp -d /tmp/vtl-bench-analyze-XXXXXX)
[ -n "${VTL_BENCH_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT  # VTL_BENCH_KEEP=1 keeps the capture
pcap=$work/http.pcap

# --- The capture ---------------------------------------------------------
# 4 KiB of 64-byte lines: every line is one demo_tcp.message.
mkdir -p "$work/www"
/usr/bin/python3 - "$work/www/items.txt" <<'EOF'
import sys
with open(sys.argv[1], "w") as f:
    for i in range(64):
        f.write(('{"item":%d,"name":"widget","price":19.99,"stock":%d}' % (i, i * 7)).ljust(63) + "\n")
EOF

capture() {
  set -euo pipefail
  ip link set lo up
  cd "$work/www"
  /usr/bin/python3 -m http.server --protocol HTTP/1.1 --bind 127.0.0.1 19090 \
    >/dev/null 2>&1 &
  server=$! dump=
  trap 'kill $server $dump 2>/dev/null || true' EXIT
  for _ in $(seq 100); do
    (exec 3<>/dev/tcp/127.0.0.1/19090) 2>/dev/null && break
    sleep 0.05
  done
  tcpdump -i lo -s 0 -B 65536 -U -w "$pcap" 'tcp port 19090' 2>"$work/tcpdump.err" &
  dump=$!
  for _ in $(seq 100); do
    grep -q 'listening on' "$work/tcpdump.err" && break
    sleep 0.05
  done
  local want=$((size_mb * 1000 * 1000))
  while [ "$(stat -c %s "$pcap" 2>/dev/null || echo 0)" -lt "$want" ]; do
    local clients=()
    for c in 1 2 3 4; do
      curl -s "http://127.0.0.1:19090/items.txt?c=$c&n=[1-2000]" >/dev/null &
      clients+=($!)
    done
    wait "${clients[@]}"
  done
  kill -INT "$dump"
  wait "$dump" || true
  kill "$server"
  wait "$server" 2>/dev/null || true
  grep -E 'packets (captured|dropped by kernel)' "$work/tcpdump.err" >&2 || true
}
export -f capture
export work pcap size_mb
echo "capturing at least ${size_mb} MB of HTTP/1.1 on a private loopback..." >&2
unshare --net bash -c capture

packets=$(capinfos -M -c "$pcap" | awk -F: '/Number of packets/ {gsub(/ /, "", $2); print $2}')
bytes=$(stat -c %s "$pcap")
echo "capture: $packets packets, $((bytes / 1000000)) MB" >&2

# --- The runs ------------------------------------------------------------
mkdir -p "$work/run/rules"
cp -r "$plugins/demo_tcp" "$work/run/plugins-demo_tcp"
cat >"$work/run/rules/main.vtl" <<'EOF'
rule "widget" do on "demo_tcp.message" when demo_tcp.value == "none" emit "bench.none" do message = "never" end end
EOF
cat >"$work/run/vantorel.json" <<EOF
{"rules": ["rules/main.vtl"], "plugins": ["$work/run"], "sensor_id": "bench"}
EOF
mv "$work/run/plugins-demo_tcp" "$work/run/demo_tcp"

# Seconds (with fractions) that a command takes; its output is discarded.
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>"$work/last.err" || { cat "$work/last.err" >&2; return 1; }
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }

cat "$pcap" >/dev/null  # page cache warm for every run
floor=$(seconds cat "$pcap")
analyze=$(cd "$work/run" && seconds "$vantorel" analyze --pcap "$pcap")
grep -E 'WARN|ERROR' "$work/last.err" | head -5 >&2 || true
tshark_s=$(seconds tshark -n -r "$pcap" -d tcp.port==19090,http -Y http)

report() {  # name seconds
  printf '%-26s %8.3f s %12.0f packets/s %9.1f MB/s\n' "$1" "$2" \
    "$(calc "$packets / $2")" "$(calc "$bytes / 1000000 / $2")"
}
printf 'file: %s packets, %.1f MB, %.0f bytes per packet\n' "$packets" "$(calc "$bytes / 1000000")" \
  "$(calc "$bytes / $packets")"
report "read file (cat)" "$floor"
report "vantorel analyze --pcap" "$analyze"
report "tshark -Y http" "$tshark_s"
printf 'analyze vs tshark: %.1fx faster\n' "$(calc "$tshark_s / $analyze")"
printf 'analyze vs reading the file: %.1fx slower\n' "$(calc "$analyze / $floor")"
