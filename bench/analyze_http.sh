#!/usr/bin/env bash
# `vantorel analyze --pcap` over large real HTTP/1.1, HTTP/2 and gRPC
# captures with the vantorel.protocols package, against tshark's http, http2
# and grpc dissectors over the same files in the same run: transactions/s and
# MB/s, and their ratio. (bench/analyze_pcap.sh routes HTTP traffic to the
# demonstration parser instead: it measures the engine, this the parser.)
#
# The captures are made here, inside a private network namespace (its own
# loopback, so the fixed ports collide with nothing on the host):
# - http: nginx serving files of mixed sizes (600 B to 64 KB, a 404 and a
#   JSON POST answered 201) on 8080, loaded by wrk over four keep-alive
#   HTTP/1.1 connections;
# - http2: the same nginx on 8000 (HTTP/2 cleartext, prior knowledge),
#   loaded by h2load (4 connections, 8 concurrent streams each, the same
#   mix but the POST);
# - grpc: a python3-grpcio server on 50051 (a unary call, one in ten
#   answered NOT_FOUND, and a server-streaming call), loaded by a grpcio
#   client loop;
# each until tcpdump has written at least SIZE_MB (a fifth of it for grpc).
# Transactions are counted from what the load tools did.
#
#   bench/analyze_http.sh [BUILD_DIR] [SIZE_MB] [http|http2|grpc|all]
#
# BUILD_DIR: a Release build with vantorel and plugin_packages built (default
# build-release). Needs root (namespace, capture, packages), tcpdump and
# tshark (with capinfos). nginx, wrk, h2load (nghttp2-client) and
# python3-grpcio are installed with apt-get when missing.
set -euo pipefail

name=analyze_http
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build-release}" && pwd)
size_mb=${2:-50}
which=${3:-all}
case $which in http | http2 | grpc | all) ;; *) echo "$name: unknown capture $which" >&2; exit 2 ;; esac
# shellcheck source=bench/capture_lib.sh
. "$here/capture_lib.sh"
preflight protocols
install_missing nginx=nginx wrk=wrk nghttp2-client=h2load python3-grpcio=python3:grpc

work=$(mktemp -d /tmp/vtl-bench-http-XXXXXX)
[ -n "${VTL_BENCH_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT  # VTL_BENCH_KEEP=1 keeps the captures

# --- Content -------------------------------------------------------------
mkdir -p "$work/www/api" "$work/www/img" "$work/nginx/tmp"
/usr/bin/python3 - "$work/www" <<'EOF'
import json, os, random, sys
root = sys.argv[1]
rnd = random.Random(7)
def words(n):
    return " ".join(rnd.choice(["alpha", "beta", "gamma", "delta", "sensor", "widget",
                                "stock", "order", "paris", "value"]) for _ in range(n))
with open(os.path.join(root, "index.html"), "w") as f:
    f.write("<!doctype html><html><head><title>shop</title></head><body><p>%s</p></body></html>\n" % words(80))
with open(os.path.join(root, "style.css"), "w") as f:
    f.write("".join(".c%d { color: #%06x; margin: %dpx; }\n" % (i, rnd.randrange(1 << 24), i % 9) for i in range(110)))
with open(os.path.join(root, "api", "items.json"), "w") as f:
    json.dump([{"id": i, "name": words(2), "price": round(rnd.uniform(1, 99), 2), "stock": i * 7}
               for i in range(180)], f)
with open(os.path.join(root, "img", "photo.bin"), "wb") as f:
    f.write(rnd.randbytes(16 * 1024))
with open(os.path.join(root, "big.txt"), "w") as f:
    while f.tell() < 64 * 1024:
        f.write(words(12) + "\n")
with open(os.path.join(root, "..", "order.json"), "w") as f:
    json.dump({"customer": 42, "lines": [{"sku": "W-%03d" % i, "qty": i % 5 + 1} for i in range(40)]}, f)
EOF

cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
user root;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  types { text/html html; text/css css; application/json json; text/plain txt; }
  default_type application/octet-stream;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:8080;
    listen 127.0.0.1:8000 http2;
    root $work/www;
    location = /api/orders {
      default_type application/json;
      return 201 '{"order":1001,"status":"accepted"}';
    }
  }
}
EOF

# Requests in turn: small pages most, a few large bodies, a 404, a POST;
# each wrk connection stops after its share of a round.
cat >"$work/mix.lua" <<EOF
local order = io.open("$work/order.json"):read("*a")
local paths = {"/index.html", "/style.css", "/api/items.json", "/index.html", "/missing.html",
               "/api/items.json", "/img/photo.bin", "/index.html", "/style.css", "/big.txt"}
local i = 0
request = function()
  i = i + 1
  if i % 11 == 0 then
    return wrk.format("POST", "/api/orders", {["Content-Type"] = "application/json"}, order)
  end
  return wrk.format("GET", paths[i % #paths + 1])
end
local answered = 0
response = function(status, headers, body)
  answered = answered + 1
  if answered >= 500 then wrk.thread:stop() end
end
EOF

cat >"$work/grpc_bench.py" <<'EOF'
# A gRPC service with raw-bytes handlers (no generated code needed) and its
# client loop: `grpc_bench.py serve PORT` or `grpc_bench.py load PORT CALLS`.
import sys
from concurrent import futures

import grpc

SERVICE = "demo.inventory.v1.Inventory"


def item(i):
    # A protobuf message: 1: id (varint), 2: name, 3: note.
    name = b"item-%d" % i
    note = (b"restocked weekly; aisle %d " % (i % 40)) * 30
    return (b"\x08" + bytes([i % 128]) + b"\x12" + bytes([len(name)]) + name +
            b"\x1a" + bytes([len(note) & 0x7F | 0x80, len(note) >> 7]) + note)


def get_item(request, context):
    if request[-1:] == b"\x09":
        context.abort(grpc.StatusCode.NOT_FOUND, "item not found")
    return item(request[-1] if request else 0)


def list_items(request, context):
    for i in range(10):
        yield item(i)


def serve(port):
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
    server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(SERVICE, {
        "GetItem": grpc.unary_unary_rpc_method_handler(get_item),
        "ListItems": grpc.unary_stream_rpc_method_handler(list_items),
    }),))
    server.add_insecure_port("127.0.0.1:%d" % port)
    server.start()
    server.wait_for_termination()


def load(port, calls):
    with grpc.insecure_channel("127.0.0.1:%d" % port) as channel:
        get = channel.unary_unary("/%s/GetItem" % SERVICE)
        items = channel.unary_stream("/%s/ListItems" % SERVICE)
        for i in range(calls):
            if i % 10 == 5:
                list(items(b"\x08\x0a"))
                continue
            try:
                get(b"\x08" + bytes([i % 10 + 1]))
            except grpc.RpcError as e:
                if e.code() != grpc.StatusCode.NOT_FOUND:
                    raise


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(int(sys.argv[2]))
    else:
        load(int(sys.argv[2]), int(sys.argv[3]))
EOF

# --- The captures --------------------------------------------------------
capture() {  # proto
  local proto=$1 pcap=$work/$1.pcap ops=0 port
  server='' dump=''
  case $proto in
    http | http2)
      nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
      server=$! port=8080
      [ "$proto" = http ] || port=8000
      ;;
    grpc)
      /usr/bin/python3 "$work/grpc_bench.py" serve 50051 2>"$work/grpc.err" &
      server=$! port=50051
      ;;
  esac
  trap 'kill $server ${dump:-} 2>/dev/null || true' EXIT
  wait_port "$port"
  start_dump "$pcap" "tcp port $port"
  local want=$((size_mb * 1000 * 1000))
  [ "$proto" = grpc ] && want=$((want / 5))
  while [ "$(file_size "$pcap")" -lt "$want" ]; do
    case $proto in
      http)
        local n
        n=$(wrk -t 1 -c 4 -d 60s -s "$work/mix.lua" "http://127.0.0.1:$port" |
          awk '/requests in/ {print $1}')
        ops=$((ops + n))
        ;;
      http2)
        # h2load stops after -n requests, so none is cut off in flight.
        local base=http://127.0.0.1:$port
        n=$(h2load -n 1000 -c 4 -m 8 "$base/index.html" "$base/style.css" \
          "$base/api/items.json" "$base/index.html" "$base/missing.html" "$base/img/photo.bin" \
          "$base/index.html" "$base/big.txt" | awk '/^requests:/ {print $8}')
        ops=$((ops + n))
        ;;
      grpc)
        /usr/bin/python3 "$work/grpc_bench.py" load "$port" 2000
        ops=$((ops + 2000))
        ;;
    esac
  done
  stop_dump "$pcap"
  echo "$ops" >"$work/$proto.ops"
}
export -f capture
export work size_mb

for proto in http http2 grpc; do
  [ "$which" = all ] || [ "$which" = "$proto" ] || continue
  echo "$name: capturing at least ${size_mb} MB of $proto on a private loopback..." >&2
  in_namespace capture "$proto"
  case $proto in
    http) tshark_args=(-d 'tcp.port==8080,http' -Y http -T fields -e http.request.method
      -e http.response.code) ;;
    http2) tshark_args=(-d 'tcp.port==8000,http2' -Y http2 -T fields -e http2.headers.method
      -e http2.headers.status) ;;
    grpc) tshark_args=(-d 'tcp.port==50051,http2' -Y grpc -T fields -e http2.headers.path
      -e grpc.message_length) ;;
  esac
  measure "$proto" "$work/$proto.pcap" protocols http.transaction "$(cat "$work/$proto.ops")" \
    transactions -- "${tshark_args[@]}"
done
