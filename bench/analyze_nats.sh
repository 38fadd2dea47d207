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

name=analyze_nats
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build-release}" && pwd)
size_mb=${2:-50}
# shellcheck source=bench/capture_lib.sh
. "$here/capture_lib.sh"
preflight nats
command -v python3 >/dev/null || die "python3 is not installed"
install_missing nats-server=nats-server
PATH=$PATH:/usr/sbin

work=$(mktemp -d /tmp/vtl-bench-nats-XXXXXX)
[ -n "${VTL_BENCH_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT  # VTL_BENCH_KEEP=1 keeps the capture
pcap=$work/nats.pcap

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

capture() {
  server='' dump=''
  nats-server -a 127.0.0.1 -p 4222 >"$work/server.log" 2>&1 &
  server=$!
  trap 'kill $server ${dump:-} 2>/dev/null || true' EXIT
  wait_port 4222
  start_dump "$pcap" "tcp port 4222"
  /usr/bin/python3 "$work/clients.py" "$pcap" $((size_mb * 1000 * 1000))
  stop_dump "$pcap"
}
export -f capture
export work pcap size_mb

echo "$name: capturing at least ${size_mb} MB of NATS on a private loopback..." >&2
in_namespace capture

# Messages in the file: publishes and deliveries (PUB and MSG lines, not timed).
messages=$(tshark -n -r "$pcap" -T fields -e tcp.payload 2>/dev/null |
  /usr/bin/python3 -c 'import sys; print(sum(bytes.fromhex(l.strip()).count(b"PUB ") + bytes.fromhex(l.strip()).count(b"MSG ") for l in sys.stdin))')
measure nats "$pcap" nats messaging.message "$messages" messages -- -Y tcp
