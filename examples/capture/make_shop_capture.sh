#!/usr/bin/env bash
# Records examples/shop.pcap, the capture that `make demo` analyses: a small
# shop's traffic between real servers and clients on a private loopback
# (its own network namespace, so the fixed ports collide with nothing):
#   - HTTP/1.1: python3's http.server (shop_server.py) and curl: a fast
#     catalogue, a slow search (1.5 s) and a failing checkout (503);
#   - DNS: dnsmasq and dig: a name that resolves and one that does not
#     (NXDOMAIN);
#   - PostgreSQL 15 and psql: a table, rows, a query and a duplicate key
#     (SQLSTATE 23505).
# Needs root (namespace, capture) and the Debian packages tcpdump, curl,
# python3, dnsmasq-base, dnsutils and postgresql (installed when missing).
#
#   examples/capture/make_shop_capture.sh [OUTPUT]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
out=$(realpath -m "${1:-$here/../shop.pcap}")
[ "$(id -u)" -eq 0 ] || { echo "make_shop_capture: needs root" >&2; exit 1; }
pg_bin=/usr/lib/postgresql/15/bin
if ! command -v tcpdump dig dnsmasq curl >/dev/null || [ ! -x "$pg_bin/postgres" ]; then
  echo "make_shop_capture: installing the servers and clients" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    tcpdump curl python3 dnsmasq-base dnsutils postgresql >/dev/null
fi

work=$(mktemp -d /tmp/vtl-shop-XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"

capture() {
  set -euo pipefail
  pids=()
  trap 'kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true' EXIT
  ip link set lo up
  wait_port() {  # port
    for _ in $(seq 200); do
      (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
      sleep 0.05
    done
    echo "make_shop_capture: nothing listens on port $1" >&2
    return 1
  }

  python3 "$here/shop_server.py" 8080 &
  pids+=($!)
  dnsmasq --keep-in-foreground --no-resolv --no-hosts --bind-interfaces \
    --listen-address=127.0.0.1 --port=53 --local=/shop.test/ \
    --address=/api.shop.test/127.0.0.1 --address=/db.shop.test/127.0.0.1 \
    --pid-file="$work/dnsmasq.pid" --log-facility=- 2>/dev/null &
  pids+=($!)
  mkdir -p "$work/pg" "$work/sock"
  chown postgres "$work/pg" "$work/sock"
  runuser -u postgres -- "$pg_bin/initdb" -D "$work/pg" --auth=trust -U shop >/dev/null
  runuser -u postgres -- "$pg_bin/postgres" -D "$work/pg" -k "$work/sock" -p 5432 \
    -c listen_addresses=127.0.0.1 -c fsync=off >"$work/pg.log" 2>&1 &
  pids+=($!)
  wait_port 8080
  wait_port 5432
  for _ in $(seq 100); do
    psql -h 127.0.0.1 -U shop -d postgres -Atc 'SELECT 1' >/dev/null 2>&1 && break
    sleep 0.1
  done
  psql -h 127.0.0.1 -U shop -d postgres -qc \
    'CREATE TABLE orders (id integer PRIMARY KEY, item text, qty integer)' >/dev/null

  tcpdump -i lo -s 0 -U -w "$out" 'port 8080 or port 53 or port 5432' 2>"$work/tcpdump.err" &
  local dump=$!
  for _ in $(seq 100); do
    grep -q 'listening on' "$work/tcpdump.err" && break
    sleep 0.05
  done

  dig @127.0.0.1 +tries=1 +time=2 api.shop.test A >/dev/null
  dig @127.0.0.1 +tries=1 +time=2 db.shop.test A >/dev/null
  dig @127.0.0.1 +tries=1 +time=2 payments.shop.test A >/dev/null || true  # NXDOMAIN
  curl -s "http://127.0.0.1:8080/api/items" "http://127.0.0.1:8080/api/items?page=2" \
    "http://127.0.0.1:8080/api/items?page=3" >/dev/null
  curl -s "http://127.0.0.1:8080/api/search?q=widget" >/dev/null
  for i in 1 2 3; do
    curl -s -X POST -H 'Content-Type: application/json' -d "{\"order\":$i}" \
      "http://127.0.0.1:8080/api/checkout" >/dev/null
  done
  psql -h 127.0.0.1 -U shop -d postgres -q >/dev/null 2>&1 <<'SQL' || true
INSERT INTO orders VALUES (1, 'widget', 2), (2, 'gadget', 1);
SELECT id, item, qty FROM orders ORDER BY id;
INSERT INTO orders VALUES (1, 'widget', 5);
SQL
  sleep 0.5
  kill -INT "$dump"
  wait "$dump" || true
}
export -f capture
export here out work pg_bin
unshare --net bash -c capture
chmod 0644 "$out"
echo "make_shop_capture: wrote $out ($(stat -c %s "$out") bytes)" >&2
