#!/usr/bin/env bash
# `vantorel analyze --pcap` over a large real AMQP 0-9-1 capture with the
# amqp package, against tshark's AMQP dissector over the same file in the
# same run: messages/s and MB/s, and their ratio.
#
# The capture is made here, inside a private network namespace (its own
# loopback, so port 5672 collides with nothing on the host): a throwaway
# RabbitMQ node loaded by a python3-pika loop (per round, 1,000 messages of
# about 100 bytes published with publisher confirms, then consumed with
# acknowledgements, and 500 more published without confirms on a second
# channel and fetched with basic.get) until tcpdump has written at least SIZE_MB. Messages are
# counted from what the loop did: each publish and each delivery is one.
#
# RabbitMQ in a namespace: the packaged /usr/sbin/rabbitmq-server switches
# to the rabbitmq user, whose HOME (the Erlang cookie) and data directories
# are the host's, and its node name rabbit@HOST needs HOST to resolve to
# an address that exists in the namespace. The broker is therefore started
# as root through /usr/lib/rabbitmq/bin/rabbitmq-server with everything in
# the work directory: HOME (cookie), data, logs, no plugins (the
# management plugin alone takes longer to boot than the whole capture),
# node rabbit@localhost and epmd on 127.0.0.1. It is up in about ten
# seconds; the script waits for up to two minutes.
#
#   bench/analyze_amqp.sh [BUILD_DIR] [SIZE_MB]
#
# BUILD_DIR: a Release build with vantorel and plugin_packages built (default
# build-release). Needs root (namespace, capture, packages), tcpdump and
# tshark (with capinfos). rabbitmq-server and python3-pika are installed
# with apt-get when missing.
set -euo pipefail

name=analyze_amqp
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build-release}" && pwd)
size_mb=${2:-20}
rabbit=/usr/lib/rabbitmq/bin
# shellcheck source=bench/capture_lib.sh
. "$here/capture_lib.sh"
preflight amqp
install_missing rabbitmq-server=$rabbit/rabbitmq-server python3-pika=python3:pika

work=$(mktemp -d /tmp/vtl-bench-amqp-XXXXXX)
[ -n "${VTL_BENCH_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT  # VTL_BENCH_KEEP=1 keeps the capture

cat >"$work/load.py" <<'EOF'
import sys

import pika

rounds = int(sys.argv[1])
body = b'{"sensor":"s-%04d","temp":21.5,"unit":"C","site":"paris","ok":true,"seq":%d}'
conn = pika.BlockingConnection(pika.ConnectionParameters("127.0.0.1", 5672))
ch = conn.channel()
ch.queue_declare("bench.confirmed")
ch.confirm_delivery()
fire = conn.channel()
fire.queue_declare("bench.fire")
messages = 0
for r in range(rounds):
    for i in range(1000):
        ch.basic_publish("", "bench.confirmed", body % (i, r), pika.BasicProperties(
            content_type="application/json", delivery_mode=2, message_id="m-%d-%d" % (r, i)))
    got = 0
    for method, props, payload in ch.consume("bench.confirmed", inactivity_timeout=5):
        if method is None:
            raise SystemExit("consume stopped after %d messages" % got)
        ch.basic_ack(method.delivery_tag)
        got += 1
        if got == 1000:
            break
    ch.cancel()
    for i in range(500):
        fire.basic_publish("", "bench.fire", body % (i, r))
    got = 0
    while got < 500:
        method, props, payload = fire.basic_get("bench.fire", auto_ack=True)
        got += method is not None
    messages += 3000
print(messages)
conn.close()
EOF

capture() {
  server='' dump=''
  local pcap=$work/amqp.pcap messages=0 n
  mkdir -p "$work/rabbit"
  echo '[].' >"$work/rabbit/enabled_plugins"
  : >"$work/rabbit/env.conf"
  HOME=$work/rabbit RABBITMQ_NODENAME=rabbit@localhost RABBITMQ_NODE_IP_ADDRESS=127.0.0.1 \
    RABBITMQ_NODE_PORT=5672 ERL_EPMD_ADDRESS=127.0.0.1 \
    RABBITMQ_MNESIA_BASE=$work/rabbit/mnesia RABBITMQ_LOG_BASE=$work/rabbit/log \
    RABBITMQ_ENABLED_PLUGINS_FILE=$work/rabbit/enabled_plugins \
    RABBITMQ_CONF_ENV_FILE=$work/rabbit/env.conf RABBITMQ_CONFIG_FILE=$work/rabbit/rabbitmq \
    RABBITMQ_ADVANCED_CONFIG_FILE=$work/rabbit/advanced.config \
    RABBITMQ_PID_FILE=$work/rabbit/rabbit.pid \
    "$rabbit/rabbitmq-server" >"$work/rabbit/server.out" 2>&1 &
  server=$!
  # The broker and its epmd go with the namespace's last process.
  trap 'kill $server ${dump:-} 2>/dev/null || true; epmd -kill >/dev/null 2>&1 || true' EXIT
  local _
  for _ in $(seq 1200); do
    (exec 3<>/dev/tcp/127.0.0.1/5672) 2>/dev/null && break
    kill -0 "$server" 2>/dev/null ||
      { echo "$name: rabbitmq-server exited:" >&2; tail -20 "$work/rabbit/server.out" >&2; return 1; }
    sleep 0.1
  done
  wait_port 5672
  start_dump "$pcap" "tcp port 5672"
  local want=$((size_mb * 1000 * 1000))
  while [ "$(file_size "$pcap")" -lt "$want" ]; do
    n=$(/usr/bin/python3 "$work/load.py" 5)
    messages=$((messages + n))
  done
  stop_dump "$pcap"
  echo "$messages" >"$work/amqp.ops"
  HOME=$work/rabbit "$rabbit/rabbitmqctl" -n rabbit@localhost shutdown >/dev/null 2>&1 || true
}
export -f capture
export work size_mb rabbit

echo "$name: capturing at least ${size_mb} MB of AMQP on a private loopback..." >&2
in_namespace capture
measure amqp "$work/amqp.pcap" amqp messaging.message "$(cat "$work/amqp.ops")" messages -- \
  -d 'tcp.port==5672,amqp' -Y amqp -T fields -e amqp.method.method
