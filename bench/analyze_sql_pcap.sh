#!/usr/bin/env bash
# `vantorel analyze --pcap` over large PostgreSQL and MySQL captures, against
# tshark's pgsql and mysql dissectors over the same files in the same run.
#
# The captures are made here, inside a private network namespace (its own
# loopback, so the fixed ports collide with nothing on the host):
# - postgresql: a throwaway PostgreSQL 15 cluster loaded by pgbench (TPC-B
#   like transactions, simple and extended query protocols);
# - mysql: a throwaway MariaDB server loaded by mariadb-slap (generated
#   mixed reads and writes). mariadb-server is installed with apt-get when
#   missing (only this benchmark needs it).
#
#   bench/analyze_sql_pcap.sh [BUILD_DIR] [SIZE_MB] [postgresql|mysql|both]
#
# BUILD_DIR: a Release build with vantorel, plugin_postgresql and
# plugin_mysql built (default build-release). Needs root (namespace,
# capture), tcpdump, tshark (with capinfos) and pgbench.
set -euo pipefail

build=$(cd "${1:-build-release}" && pwd)
size_mb=${2:-50}
which=${3:-both}
vantorel=$build/vantorel
plugins=$build/plugins
for tool in tcpdump tshark capinfos unshare ip runuser; do
  command -v "$tool" >/dev/null || { echo "analyze_sql_pcap: $tool is not installed" >&2; exit 1; }
done
[ -x "$vantorel" ] || { echo "analyze_sql_pcap: $vantorel not built" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "analyze_sql_pcap: needs root for the namespace and the capture" >&2; exit 1; }

work=$(mktemp -d /tmp/vtl-bench-sql-XXXXXX)
chmod 755 "$work"
[ -n "${VTL_BENCH_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT  # VTL_BENCH_KEEP=1 keeps the captures

pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)

# Waits until tcpdump is listening (its stderr in $1).
wait_dump() {
  for _ in $(seq 100); do
    grep -q 'listening on' "$1" && return 0
    sleep 0.05
  done
}

capture_postgresql() {
  set -euo pipefail
  ip link set lo up
  # The server runs as postgres: its directory is postgres's own.
  dir=$work/pg data=$work/pg/data
  mkdir -p "$dir" && chown postgres "$dir"
  runuser -u postgres -- "$pgbin/initdb" -D "$data" -A trust -U bench >/dev/null
  runuser -u postgres -- "$pgbin/pg_ctl" -D "$data" -l "$dir/pg.log" -w \
    -o "-c listen_addresses=127.0.0.1 -c port=5432 -c unix_socket_directories=$dir -c fsync=off -c synchronous_commit=off" \
    start >/dev/null
  trap 'runuser -u postgres -- "$pgbin/pg_ctl" -D "$data" -m immediate stop >/dev/null 2>&1 || true' EXIT
  runuser -u postgres -- "$pgbin/pgbench" -h 127.0.0.1 -U bench -i -s 2 postgres >/dev/null 2>&1
  tcpdump -i lo -s 0 -B 65536 -U -w "$work/postgresql.pcap" 'tcp port 5432' 2>"$work/tcpdump.err" &
  local dump=$!
  wait_dump "$work/tcpdump.err"
  local want=$((size_mb * 1000 * 1000)) mode=simple
  while [ "$(stat -c %s "$work/postgresql.pcap" 2>/dev/null || echo 0)" -lt "$want" ]; do
    runuser -u postgres -- "$pgbin/pgbench" -h 127.0.0.1 -U bench -n -c 4 -t 2000 -M "$mode" \
      postgres >/dev/null 2>&1
    [ "$mode" = simple ] && mode=extended || mode=simple
  done
  kill -INT "$dump"
  wait "$dump" || true
}

capture_mysql() {
  set -euo pipefail
  ip link set lo up
  data=$work/mydata
  mkdir -p "$data"
  mariadb-install-db --no-defaults --user=root --datadir="$data" \
    --auth-root-authentication-method=normal >/dev/null 2>&1
  mariadbd --no-defaults --user=root --datadir="$data" --bind-address=127.0.0.1 --port=3306 \
    --socket="$work/my.sock" --skip-ssl --skip-name-resolve --innodb-flush-log-at-trx-commit=0 \
    >"$work/my.log" 2>&1 &
  server=$!
  trap 'kill $server 2>/dev/null || true; wait $server 2>/dev/null || true' EXIT
  for _ in $(seq 200); do
    mariadb-admin --no-defaults -h 127.0.0.1 -P 3306 -u root ping >/dev/null 2>&1 && break
    sleep 0.1
  done
  tcpdump -i lo -s 0 -B 65536 -U -w "$work/mysql.pcap" 'tcp port 3306' 2>"$work/tcpdump.err" &
  local dump=$!
  wait_dump "$work/tcpdump.err"
  local want=$((size_mb * 1000 * 1000))
  while [ "$(stat -c %s "$work/mysql.pcap" 2>/dev/null || echo 0)" -lt "$want" ]; do
    mariadb-slap --no-defaults -h 127.0.0.1 -P 3306 -u root --concurrency=4 --iterations=1 \
      --number-of-queries=8000 --auto-generate-sql --auto-generate-sql-load-type=mixed \
      --auto-generate-sql-add-autoincrement >/dev/null 2>&1
  done
  kill -INT "$dump"
  wait "$dump" || true
}
export -f capture_postgresql capture_mysql wait_dump
export work size_mb pgbin

# Seconds (with fractions) that a command takes; its output is discarded.
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>"$work/last.err" || { cat "$work/last.err" >&2; return 1; }
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }

# bench <protocol> <port> <tshark dissector>
bench() {
  local proto=$1 port=$2 dissector=$3
  local pcap=$work/$proto.pcap run=$work/run-$proto
  [ -f "$plugins/$proto/parser.wasm" ] || { echo "analyze_sql_pcap: plugin_$proto not built" >&2; return 1; }
  mkdir -p "$run/rules"
  cp -r "$plugins/$proto" "$run/$proto"
  # A rule that reads every transaction and never fires.
  cat >"$run/rules/main.vtl" <<'EOF'
rule "slow" do on "db.transaction" when duration_ms > 1000000000 emit "bench.none" do message = "never" end end
EOF
  cat >"$run/vantorel.json" <<EOF
{"rules": ["rules/main.vtl"], "plugins": ["$run"], "sensor_id": "bench"}
EOF
  local packets bytes
  packets=$(capinfos -M -c "$pcap" | awk -F: '/Number of packets/ {gsub(/ /, "", $2); print $2}')
  bytes=$(stat -c %s "$pcap")
  cat "$pcap" >/dev/null  # page cache warm for every run
  local analyze tshark_s txns
  analyze=$(cd "$run" && seconds "$vantorel" analyze --pcap "$pcap")
  grep -E 'WARN|ERROR' "$work/last.err" | head -5 >&2 || true
  # Exchanges as tshark counts them: PostgreSQL CommandComplete and
  # ErrorResponse messages, MySQL commands.
  if [ "$proto" = postgresql ]; then
    txns=$(tshark -n -r "$pcap" -d "tcp.port==$port,pgsql" -T fields -e pgsql.type 2>/dev/null |
           tr ',' '\n' | grep -c -E '^(Command completion|Error)$' || true)
  else
    txns=$(tshark -n -r "$pcap" -d "tcp.port==$port,mysql" -T fields -e mysql.command 2>/dev/null |
           tr ',' '\n' | grep -c -E '^[0-9]+$' || true)
  fi
  tshark_s=$(seconds tshark -n -r "$pcap" -d "tcp.port==$port,$dissector" -Y "$dissector")
  printf '%s: %s packets, %.1f MB, %s exchanges\n' "$proto" "$packets" \
    "$(calc "$bytes / 1000000")" "${txns:-?}"
  printf '  %-24s %8.3f s %9.1f MB/s %12.0f transactions/s\n' "vantorel analyze --pcap" "$analyze" \
    "$(calc "$bytes / 1000000 / $analyze")" "$(calc "${txns:-0} / $analyze")"
  printf '  %-24s %8.3f s %9.1f MB/s\n' "tshark -Y $dissector" "$tshark_s" \
    "$(calc "$bytes / 1000000 / $tshark_s")"
  printf '  analyze vs tshark: %.1fx faster\n' "$(calc "$tshark_s / $analyze")"
}

if [ "$which" = postgresql ] || [ "$which" = both ]; then
  command -v pgbench >/dev/null && [ -n "$pgbin" ] ||
    { echo "analyze_sql_pcap: postgresql and pgbench are needed" >&2; exit 1; }
  echo "capturing at least ${size_mb} MB of PostgreSQL (pgbench) on a private loopback..." >&2
  unshare --net bash -c capture_postgresql
  bench postgresql 5432 pgsql
fi
if [ "$which" = mysql ] || [ "$which" = both ]; then
  if ! command -v mariadbd >/dev/null || ! command -v mariadb-slap >/dev/null; then
    echo "analyze_sql_pcap: installing mariadb-server and mariadb-client for this benchmark (apt-get)" >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q mariadb-server mariadb-client >/dev/null
  fi
  echo "capturing at least ${size_mb} MB of MariaDB (mariadb-slap) on a private loopback..." >&2
  unshare --net bash -c capture_mysql
  bench mysql 3306 mysql
fi
