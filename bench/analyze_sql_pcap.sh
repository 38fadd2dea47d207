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

name=analyze_sql_pcap
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build-release}" && pwd)
size_mb=${2:-50}
which=${3:-both}
case $which in
  both) protos=(postgresql mysql) ;;
  postgresql | mysql) protos=("$which") ;;
  *) echo "$name: no benchmark $which (postgresql, mysql or both)" >&2; exit 1 ;;
esac
# shellcheck source=bench/capture_lib.sh
. "$here/capture_lib.sh"
preflight "${protos[@]}"
command -v runuser >/dev/null || die "runuser is not installed"

work=$(mktemp -d /tmp/vtl-bench-sql-XXXXXX)
chmod 755 "$work"
[ -n "${VTL_BENCH_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT  # VTL_BENCH_KEEP=1 keeps the captures

# The newest installed PostgreSQL; none is no error for a MySQL-only run.
pgbin=$(find /usr/lib/postgresql -mindepth 2 -maxdepth 2 -name bin -type d 2>/dev/null |
  sort -V | tail -1 || true)

capture_postgresql() {
  # The server runs as postgres: its directory is postgres's own.
  dir=$work/pg data=$work/pg/data
  mkdir -p "$dir" && chown postgres "$dir"
  runuser -u postgres -- "$pgbin/initdb" -D "$data" -A trust -U bench >/dev/null
  runuser -u postgres -- "$pgbin/pg_ctl" -D "$data" -l "$dir/pg.log" -w \
    -o "-c listen_addresses=127.0.0.1 -c port=5432 -c unix_socket_directories=$dir -c fsync=off -c synchronous_commit=off" \
    start >/dev/null
  trap 'runuser -u postgres -- "$pgbin/pg_ctl" -D "$data" -m immediate stop >/dev/null 2>&1 || true' EXIT
  runuser -u postgres -- "$pgbin/pgbench" -h 127.0.0.1 -U bench -i -s 2 postgres >/dev/null 2>&1
  start_dump "$work/postgresql.pcap" 'tcp port 5432'
  local want=$((size_mb * 1000 * 1000)) mode=simple
  while [ "$(file_size "$work/postgresql.pcap")" -lt "$want" ]; do
    runuser -u postgres -- "$pgbin/pgbench" -h 127.0.0.1 -U bench -n -c 4 -t 2000 -M "$mode" \
      postgres >/dev/null 2>&1
    [ "$mode" = simple ] && mode=extended || mode=simple
  done
  stop_dump "$work/postgresql.pcap"
}

capture_mysql() {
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
  start_dump "$work/mysql.pcap" 'tcp port 3306'
  local want=$((size_mb * 1000 * 1000))
  while [ "$(file_size "$work/mysql.pcap")" -lt "$want" ]; do
    mariadb-slap --no-defaults -h 127.0.0.1 -P 3306 -u root --concurrency=4 --iterations=1 \
      --number-of-queries=8000 --auto-generate-sql --auto-generate-sql-load-type=mixed \
      --auto-generate-sql-add-autoincrement >/dev/null 2>&1
  done
  stop_dump "$work/mysql.pcap"
}
export -f capture_postgresql capture_mysql
export work size_mb pgbin

# bench <protocol> <port> <tshark dissector>
bench() {
  local proto=$1 port=$2 dissector=$3
  local pcap=$work/$proto.pcap run=$work/run-$proto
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
  bytes=$(file_size "$pcap")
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
  if ! command -v pgbench >/dev/null || [ -z "$pgbin" ]; then
    die "postgresql and pgbench are needed"
  fi
  echo "capturing at least ${size_mb} MB of PostgreSQL (pgbench) on a private loopback..." >&2
  in_namespace capture_postgresql
  bench postgresql 5432 pgsql
fi
if [ "$which" = mysql ] || [ "$which" = both ]; then
  install_missing mariadb-server=mariadbd mariadb-client=mariadb-slap
  echo "capturing at least ${size_mb} MB of MariaDB (mariadb-slap) on a private loopback..." >&2
  in_namespace capture_mysql
  bench mysql 3306 mysql
fi
