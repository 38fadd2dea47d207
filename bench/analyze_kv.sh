#!/usr/bin/env bash
# `vantorel analyze --pcap` over large Redis and memcached captures, against
# tshark's resp and memcache dissectors over the same files in the same run.
#
# The captures are made here, inside a private network namespace (its own
# loopback, so the fixed ports cannot collide with anything on the host):
# redis-server loaded by redis-benchmark (SET/GET/INCR/LPUSH/MSET, pipelines
# of 16), memcached loaded by a python3 client (pipelined sets and two-key
# gets over the text protocol), each until tcpdump has written at least
# SIZE_MB. Exchanges per second are counted from what the load tools did.
#
#   bench/analyze_kv.sh [BUILD_DIR] [SIZE_MB]
#
# BUILD_DIR: a Release build with vantorel, plugin_redis and plugin_memcached
# built (default build-release). Needs root (namespace, capture, packages),
# tcpdump, tshark (with capinfos), python3. The servers and load tools
# (redis-server, redis-tools, memcached) are installed with apt-get when
# missing; `make test` does not need them.
set -euo pipefail

build=$(cd "${1:-build-release}" && pwd)
size_mb=${2:-50}
vantorel=$build/vantorel
plugins=$build/plugins
for tool in tcpdump tshark capinfos unshare ip; do
  command -v "$tool" >/dev/null || { echo "analyze_kv: $tool is not installed" >&2; exit 1; }
done
[ -x "$vantorel" ] || { echo "analyze_kv: $vantorel not built" >&2; exit 1; }
for p in redis memcached; do
  [ -f "$plugins/$p/parser.wasm" ] || { echo "analyze_kv: plugin_$p not built" >&2; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "analyze_kv: needs root for the namespace and the capture" >&2; exit 1; }

missing=()
command -v redis-server >/dev/null || missing+=(redis-server)
command -v redis-benchmark >/dev/null || missing+=(redis-tools)
command -v memcached >/dev/null || missing+=(memcached)
if [ ${#missing[@]} -gt 0 ]; then
  echo "analyze_kv: installing the benchmark's servers and load tools: ${missing[*]}" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >&2
  # The packages start their own services on the host; the benchmark runs
  # its own servers in the namespace, so those are stopped again.
  service redis-server stop >/dev/null 2>&1 || true
  service memcached stop >/dev/null 2>&1 || true
fi

work=$(mktemp -d /tmp/vtl-bench-kv-XXXXXX)
[ -n "${VTL_BENCH_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT  # VTL_BENCH_KEEP=1 keeps the captures

# --- The captures --------------------------------------------------------
capture() {  # proto port
  set -euo pipefail
  local proto=$1 port=$2 pcap=$work/$1.pcap
  ip link set lo up
  if [ "$proto" = redis ]; then
    redis-server --bind 127.0.0.1 --port "$port" --save "" --appendonly no \
      --daemonize no >"$work/server.log" 2>&1 &
  else
    memcached -l 127.0.0.1 -p "$port" -U 0 -m 256 -u root >"$work/server.log" 2>&1 &
  fi
  server=$! dump=
  trap 'kill $server $dump 2>/dev/null || true' EXIT
  for _ in $(seq 100); do
    (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null && break
    sleep 0.05
  done
  tcpdump -i lo -s 0 -B 65536 -U -w "$pcap" "tcp port $port" 2>"$work/tcpdump.err" &
  dump=$!
  for _ in $(seq 100); do
    grep -q 'listening on' "$work/tcpdump.err" && break
    sleep 0.05
  done
  local want=$((size_mb * 1000 * 1000)) ops=0
  while [ "$(stat -c %s "$pcap" 2>/dev/null || echo 0)" -lt "$want" ]; do
    if [ "$proto" = redis ]; then
      redis-benchmark -h 127.0.0.1 -p "$port" -q -c 8 -P 16 -n 100000 -r 10000 -d 64 \
        -t set,get,incr,lpush,mset >/dev/null
      ops=$((ops + 500000))
    else
      # Pipelined batches over one connection: 50 sets of 16-byte values,
      # then 50 two-key gets (one hit, one miss at the batch's end).
      /usr/bin/python3 - "$port" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
for batch in range(2000):
    keys = range(batch * 50, batch * 50 + 50)
    s.sendall(b"".join(b"set key:%d 0 0 16\r\n%016d\r\n" % (k, k) for k in keys) +
              b"".join(b"get key:%d key:%d\r\n" % (k, k + 1) for k in keys))
    got = b""
    while got.count(b"END\r\n") < 50:
        got += s.recv(65536)
s.sendall(b"quit\r\n")
PY
      ops=$((ops + 200000))
    fi
  done
  echo "$ops" >"$work/$proto.ops"
  kill -INT "$dump"
  wait "$dump" || true
  kill "$server"
  wait "$server" 2>/dev/null || true
}
export -f capture
export work size_mb

# Seconds (with fractions) that a command takes; its output is discarded.
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>"$work/last.err" || { cat "$work/last.err" >&2; return 1; }
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }

mkdir -p "$work/run/rules" "$work/run/plugins"
cp -r "$plugins/redis" "$plugins/memcached" "$work/run/plugins/"
cat >"$work/run/rules/main.vtl" <<'EOF'
rule "db_errors" do on "db.transaction" when error emit "bench.db_error" do message = "error" end end
EOF
cat >"$work/run/vantorel.json" <<EOF
{"rules": ["rules/main.vtl"], "plugins": ["$work/run/plugins"], "sensor_id": "bench"}
EOF

for spec in redis:6379:resp memcached:11211:memcache; do
  IFS=: read -r proto port dissector <<<"$spec"
  pcap=$work/$proto.pcap
  echo "capturing at least ${size_mb} MB of $proto on a private loopback..." >&2
  unshare --net bash -c "capture $proto $port"
  packets=$(capinfos -M -c "$pcap" | awk -F: '/Number of packets/ {gsub(/ /, "", $2); print $2}')
  bytes=$(stat -c %s "$pcap")
  cat "$pcap" >/dev/null  # page cache warm for every run
  analyze=$(cd "$work/run" && seconds "$vantorel" analyze --pcap "$pcap")
  grep -E 'WARN|ERROR' "$work/last.err" | head -5 >&2 || true
  # The analyzer sends its records to the event service, which is not
  # running here: the exchanges are counted from what the load tools did.
  txns=$(cat "$work/$proto.ops")
  tshark_s=$(seconds tshark -n -r "$pcap" -d tcp.port=="$port","$dissector" -Y "$dissector")
  mb=$(calc "$bytes / 1000000")
  printf '%s: %s packets, %.1f MB, %s transactions\n' "$proto" "$packets" "$mb" "$txns"
  printf '  %-24s %8.3f s %12.0f transactions/s %9.1f MB/s\n' "vantorel analyze --pcap" \
    "$analyze" "$(calc "$txns / $analyze")" "$(calc "$mb / $analyze")"
  printf '  %-24s %8.3f s %12.0f transactions/s %9.1f MB/s\n' "tshark -Y $dissector" \
    "$tshark_s" "$(calc "$txns / $tshark_s")" "$(calc "$mb / $tshark_s")"
  printf '  analyze vs tshark: %.1fx faster\n' "$(calc "$tshark_s / $analyze")"
done
