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

name=analyze_kv
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build-release}" && pwd)
size_mb=${2:-50}
# shellcheck source=bench/capture_lib.sh
. "$here/capture_lib.sh"
preflight redis memcached
install_missing redis-server=redis-server redis-tools=redis-benchmark memcached=memcached

work=$(mktemp -d /tmp/vtl-bench-kv-XXXXXX)
[ -n "${VTL_BENCH_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT  # VTL_BENCH_KEEP=1 keeps the captures

# --- The captures --------------------------------------------------------
capture() {  # proto port
  local proto=$1 port=$2 pcap=$work/$1.pcap
  if [ "$proto" = redis ]; then
    redis-server --bind 127.0.0.1 --port "$port" --save "" --appendonly no \
      --daemonize no >"$work/server.log" 2>&1 &
  else
    memcached -l 127.0.0.1 -p "$port" -U 0 -m 256 -u root >"$work/server.log" 2>&1 &
  fi
  server=$! dump=''
  trap 'kill $server $dump 2>/dev/null || true' EXIT
  wait_port "$port"
  start_dump "$pcap" "tcp port $port"
  local want=$((size_mb * 1000 * 1000)) ops=0
  while [ "$(file_size "$pcap")" -lt "$want" ]; do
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
  stop_dump "$pcap"
  dump=''
  kill "$server"
  wait "$server" 2>/dev/null || true
}
export -f capture
export work size_mb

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
  in_namespace capture "$proto" "$port"
  packets=$(capinfos -M -c "$pcap" | awk -F: '/Number of packets/ {gsub(/ /, "", $2); print $2}')
  bytes=$(file_size "$pcap")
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
