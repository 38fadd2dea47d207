#!/bin/sh
# Makes the MongoDB test captures in tests/data/pcaps/mongodb: pymongo (and a
# raw client) against mongo_server.py, captured with tcpdump on loopback in a
# private network namespace. Needs root (unshare), tcpdump and Debian's
# python3-pymongo, python3-snappy and python3-zstandard (for this script only):
#   apt-get install python3-pymongo python3-snappy python3-zstandard
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=$here/../pcaps/mongodb
mkdir -p "$out"
if [ "${VTL_IN_NETNS:-}" != 1 ]; then
  exec unshare --net env VTL_IN_NETNS=1 sh "$0" "$@"
fi
ip link set lo up
py=/usr/bin/python3
for scenario in crud snappy zlib zstd auth raw; do
  $py "$here/mongo_server.py" 27017 &
  server=$!
  tcpdump -i lo -s 0 -U -w "$out/$scenario.pcap" tcp port 27017 2>/dev/null &
  dump=$!
  # Wait for the server to listen and tcpdump to start capturing.
  until $py -c 'import socket; socket.create_connection(("127.0.0.1", 27017)).close()' 2>/dev/null; do
    sleep 0.1
  done
  sleep 1
  $py "$here/clients.py" "$scenario" 27017
  sleep 1
  kill "$dump" "$server"
  wait "$dump" "$server" 2>/dev/null || true
done
# The wait loop above makes a connect-and-close flow first. tshark dissects
# port 27017 as mongo only when told to.
for f in "$out"/*.pcap; do
  echo "$f: $(tshark -r "$f" -d tcp.port==27017,mongo -Y mongo 2>/dev/null | wc -l) mongo packets"
done
