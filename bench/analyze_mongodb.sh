#!/usr/bin/env bash
# `vantorel analyze --pcap` over a large MongoDB capture with the mongodb
# package, against tshark's mongo dissector over the same file in the same
# run: operations/s and MB/s, and their ratio.
#
# The capture is made here, inside a private network namespace (its own
# loopback, so port 27017 collides with nothing on the host): the test
# server of tests/data/mongodb/mongo_server.py (the MongoDB wire protocol,
# documents in memory) loaded by a pymongo loop over one connection
# (inserts one by one and in batches, finds by id and by cursor with
# getMore, updates, deletes, an aggregation and one failing command in
# every round), until tcpdump has written at least SIZE_MB. Operations are
# counted from what the loop did.
#
#   bench/analyze_mongodb.sh [BUILD_DIR] [SIZE_MB]
#
# BUILD_DIR: a Release build with vantorel and plugin_packages built (default
# build-release). Needs root (namespace, capture), tcpdump and tshark (with
# capinfos); python3-pymongo, python3-snappy and python3-zstandard (the test
# server's) are installed with apt-get when missing.
set -euo pipefail

name=analyze_mongodb
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build-release}" && pwd)
size_mb=${2:-20}
server_py=$here/../tests/data/mongodb/mongo_server.py
# shellcheck source=bench/capture_lib.sh
. "$here/capture_lib.sh"
[ -f "$server_py" ] || die "$server_py is missing"
preflight mongodb
install_missing python3-pymongo=python3:pymongo python3-snappy=python3:snappy \
  python3-zstandard=python3:zstandard

work=$(mktemp -d /tmp/vtl-bench-mongodb-XXXXXX)
[ -n "${VTL_BENCH_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT  # VTL_BENCH_KEEP=1 keeps the capture

# Rounds of 101 operations; prints how many it did.
cat >"$work/load.py" <<'EOF'
import sys

import pymongo

port, rounds = int(sys.argv[1]), int(sys.argv[2])
c = pymongo.MongoClient("127.0.0.1", port, directConnection=True, retryWrites=False)
items = c.shop.items
ops = 0
for r in range(rounds):
    base = r * 1000
    for i in range(40):
        items.insert_one({"_id": base + i, "name": "widget-%d" % i, "price": i * 1.25,
                          "tags": ["tools", "stock"], "note": "restocked weekly " * 4})
    items.insert_many([{"_id": base + 100 + i, "name": "bulk-%d" % i, "qty": i}
                       for i in range(20)])
    for i in range(40):
        items.find_one({"_id": base + i})
    list(items.find({}, batch_size=10))  # 60 documents: a find and five getMores
    for i in range(10):
        items.update_one({"_id": base + i}, {"$set": {"price": i * 2.5}})
    items.delete_many({"qty": {"$lt": 5}})
    list(items.aggregate([{"$match": {"name": "widget-1"}}, {"$count": "n"}]))
    try:
        c.shop.command("frobnicate", 1)
    except pymongo.errors.OperationFailure:
        pass
    items.delete_many({})
    ops += 40 + 1 + 40 + 6 + 10 + 1 + 1 + 1 + 1
print(ops)
EOF

capture() {
  server='' dump=''
  local pcap=$work/mongodb.pcap ops=0 n
  /usr/bin/python3 "$server_py" 27017 >"$work/server.log" 2>&1 &
  server=$!
  trap 'kill $server ${dump:-} 2>/dev/null || true' EXIT
  wait_port 27017
  start_dump "$pcap" "tcp port 27017"
  local want=$((size_mb * 1000 * 1000))
  while [ "$(file_size "$pcap")" -lt "$want" ]; do
    n=$(/usr/bin/python3 "$work/load.py" 27017 50)
    ops=$((ops + n))
  done
  stop_dump "$pcap"
  echo "$ops" >"$work/mongodb.ops"
}
export -f capture
export work size_mb server_py

echo "$name: capturing at least ${size_mb} MB of MongoDB on a private loopback..." >&2
in_namespace capture
measure mongodb "$work/mongodb.pcap" mongodb db.transaction "$(cat "$work/mongodb.ops")" \
  operations -- -d 'tcp.port==27017,mongo' -Y mongo -T fields -e mongo.opcode
