#!/bin/sh
# Makes the Kafka captures of tests/data/pcaps/kafka: kcat (Debian's
# librdkafka client; apt-get install kcat) against kafka_broker.py on
# loopback in a private network namespace, captured by tcpdump.
# Run as root from the repository root: sh tests/data/kafka/make_fixtures.sh
set -eu
if [ "${VTL_IN_NETNS:-}" != 1 ]; then
  exec env VTL_IN_NETNS=1 unshare --net sh "$0" "$@"
fi
command -v kcat >/dev/null || { echo "kcat is needed: apt-get install kcat" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
out=$here/../pcaps/kafka
mkdir -p "$out"
ip link set lo up
B=127.0.0.1:9092

capture() {  # name, then the commands as one shell string
  name=$1
  shift
  python3 "$here/kafka_broker.py" 127.0.0.1 9092 >/dev/null &
  broker=$!
  tcpdump -i lo -U -s 0 -w "$out/$name.pcap" tcp port 9092 2>/dev/null &
  dump=$!
  sleep 1
  sh -c "$1"
  sleep 1
  kill "$dump" "$broker"
  wait "$dump" "$broker" 2>/dev/null || true
  echo "$name: $(tshark -r "$out/$name.pcap" -Y kafka 2>/dev/null | wc -l) kafka frames"
}

# Metadata listing, three messages produced, and read back.
capture produce_fetch "
  kcat -b $B -L >/dev/null
  printf 'order-1001\norder-1002\norder-1003\n' | kcat -b $B -P -t orders -p 0 -k id
  kcat -b $B -C -t orders -p 0 -o 0 -e -q >/dev/null"

# One batch per codec (repetitive values, as librdkafka sends a batch
# uncompressed when compressing does not make it smaller), then read back.
pad=$(printf '%0400d' 0)
capture compressed "
  for z in gzip snappy lz4 zstd; do
    printf \"\$z-a-$pad\n\$z-b-$pad\n\" | kcat -b $B -P -t events -p 0 -z \$z
  done
  kcat -b $B -C -t events -p 0 -o 0 -e -q >/dev/null"

# A produce with acks=0 (no reply) and a metadata request for an unknown topic.
capture acks0_unknown "
  printf 'fire-and-forget\n' | kcat -b $B -P -t orders -p 0 -X acks=0
  kcat -b $B -L -t missing >/dev/null || true"

# Seed scripts for the kafka_fuzz target, one per connection.
rm -rf "$here/corpus"
for f in produce_fetch compressed acks0_unknown; do
  python3 "$here/../../../scripts/pcap_fuzz_seeds.py" "$out/$f.pcap" "$here/corpus" "$f"
done
