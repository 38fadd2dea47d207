#!/usr/bin/env bash
# `vantorel analyze --pcap` over a large real NATS capture with the nats
# package. tshark has no NATS dissector: the comparison is with its TCP
# dissection of the same file in the same run (tshark -Y tcp), messages/s
# and MB/s.
#
# The capture is made here, inside a private network namespace (its own
# loopback, so the server's fixed port cannot collide with anything):
# nats-server on 4222, a python3 client publishing 1,000 lines at a time on
# one connection (every fourth a request with a reply subject) and a
# subscriber that answers the requests, until tcpdump has written at least
# SIZE_MB.
#
#   bench/analyze_nats.sh [BUILD_DIR] [SIZE_MB]
#
# BUILD_DIR: a Release build with vantorel and plugin_nats built (default
# build-release). Needs root (namespace, capture), tcpdump, tshark (with
# capinfos) and python3. The server is benchmark-only: when missing it is
# installed here with apt-get (nats-server).
set -euo pipefail

proto=nats
build=$(cd "${1:-build-release}" && pwd)
size_mb=${2:-50}
vantorel=$build/vantorel
plugins=$build/plugins
for tool in tcpdump tshark capinfos unshare ip python3; do
  command -v "$tool" >/dev/null || { echo "analyze_nats: $tool is not installed" >&2; exit 1; }
done
[ -x "$vantorel" ] || { echo "analyze_nats: $vantorel not built" >&2; exit 1; }
[ -f "$plugins/$proto/parser.wasm" ] || { echo "analyze_nats: plugin_$proto not built" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "analyze_nats: needs root for the namespace and the capture" >&2; exit 1; }
if ! command -v nats-server >/dev/null && [ ! -x /usr/sbin/nats-server ]; then
  echo "analyze_nats: installing the benchmark's server (nats-server) with apt-get..." >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    -o DPkg::Lock::Timeout=600 nats-server >&2
  # A packaged service may have started on the host; the benchmark runs its own.
  systemctl stop nats-server 2>/dev/null || true
fi
PATH=$PATH:/usr/sbin

work=$(mktemp -d /tmp/vtl-bench-nats-XXXXXX)
[ -n "${VTL_BENCH_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT  # VTL_BENCH_KEEP=1 keeps the capture
pcap=$work/$proto.pcap

# The clients: a publisher sending rounds of 1,000 JSON lines of about 100
# bytes (every fourth a request on a reply subject) and a subscriber that
# answers each request, until the capture file reaches the wanted size.
cat >"$work/clients.py" <<'EOF'
import os, socket, sys, threading, time

def connect(name):
    s = socket.create_connection(("127.0.0.1", 4222))
    f = s.makefile("rb")
    f.readline()  # INFO
    s.sendall(('CONNECT {"verbose":false,"pedantic":false,"name":"%s"}\r\nPING\r\n' % name).encode())
    while not f.readline().startswith(b"PONG"):
        pass
    return s, f

def read(s, f, answer):
    while True:
        line = f.readline()
        if not line:
            return
        if line.startswith(b"MSG"):
            w = line.split()
            n = int(w[-1])
            data = f.read(n + 2)
            if answer and len(w) == 5:
                s.sendall(b"PUB %s %d\r\n%s\r\n" % (w[3], n, data[:n]))
        elif line.startswith(b"PING"):
            s.sendall(b"PONG\r\n")

pcap, want = sys.argv[1], int(sys.argv[2])
sub, subf = connect("subscriber")
sub.sendall(b"SUB bench.> 1\r\nPING\r\n")
subf.readline()
pub, pubf = connect("publisher")
pub.sendall(b"SUB _INBOX.bench 9\r\nPING\r\n")
pubf.readline()
threading.Thread(target=read, args=(sub, subf, True), daemon=True).start()
threading.Thread(target=read, args=(pub, pubf, False), daemon=True).start()
lines = [('{"sensor":"s-%04d","temp":%d.%d,"unit":"C","site":"paris","ok":true}'
          % (i, 15 + i % 20, i % 10)).encode() for i in range(1000)]
batch = bytearray()
for i, l in enumerate(lines):
    if i % 4 == 0:
        batch += b"PUB bench.request _INBOX.bench %d\r\n%s\r\n" % (len(l), l)
    else:
        batch += b"PUB bench.data %d\r\n%s\r\n" % (len(l), l)
batch = bytes(batch)
while not os.path.exists(pcap) or os.path.getsize(pcap) < want:
    pub.sendall(batch)
    time.sleep(0.01)
time.sleep(0.5)
EOF

wait_port() {
  for _ in $(seq 400); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "analyze_nats: nothing listens on port $1" >&2
  return 1
}

capture() {
  set -euo pipefail
  ip link set lo up
  local port=4222
  nats-server -a 127.0.0.1 -p "$port" >"$work/server.log" 2>&1 &
  server=$! dump=
  trap 'kill $dump $server 2>/dev/null || true' EXIT
  wait_port "$port"
  tcpdump -i lo -s 0 -B 65536 -U -w "$pcap" "tcp port $port" 2>"$work/tcpdump.err" &
  dump=$!
  for _ in $(seq 100); do
    grep -q 'listening on' "$work/tcpdump.err" && break
    sleep 0.05
  done
  /usr/bin/python3 "$work/clients.py" "$pcap" $((size_mb * 1000 * 1000))
  kill -INT "$dump"
  wait "$dump" || true
  dump=
  grep -E 'packets (captured|dropped by kernel)' "$work/tcpdump.err" >&2 || true
}
export -f capture wait_port
export work pcap size_mb proto
echo "capturing at least ${size_mb} MB of NATS on a private loopback..." >&2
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

# Messages in the file: publishes and deliveries (PUB and MSG lines, not timed).
filter=tcp
messages=$(tshark -n -r "$pcap" -T fields -e tcp.payload 2>/dev/null |
  /usr/bin/python3 -c 'import sys; print(sum(bytes.fromhex(l.strip()).count(b"PUB ") + bytes.fromhex(l.strip()).count(b"MSG ") for l in sys.stdin))')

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
