#!/usr/bin/env bash
# `vantorel analyze --pcap` over a large real DNS capture with the dns
# package, against tshark's DNS dissector over the same file in the same run:
# queries/s and MB/s, and their ratio.
#
# The capture is made here, inside a private network namespace (its own
# loopback, so port 53 collides with nothing on the host): dnsmasq answers
# for bench.test (A, AAAA, MX and TXT records; NXDOMAIN for missing.test),
# loaded by dnsperf over UDP with QUERIES queries of a mixed query file (at
# most 20,000 a second, so that none is lost), then by dig sending 1,000 of
# them over one TCP connection (the dns_tcp route; dnsperf's TCP mode does
# not get along with dnsmasq's one-process-per-connection TCP). Queries are
# counted from what dnsperf and dig say was answered.
#
#   bench/analyze_dns.sh [BUILD_DIR] [QUERIES]
#
# BUILD_DIR: a Release build with vantorel and plugin_packages built (default
# build-release). QUERIES: at least 100,000 (default 200,000). Needs root
# (namespace, capture, packages), tcpdump and tshark (with capinfos).
# dnsmasq and dnsperf are installed with apt-get when missing.
set -euo pipefail

name=analyze_dns
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build-release}" && pwd)
queries=${2:-200000}
# shellcheck source=bench/capture_lib.sh
. "$here/capture_lib.sh"
[ "$queries" -ge 10000 ] || die "QUERIES must be at least 10000"
preflight dns
install_missing dnsmasq-base=dnsmasq dnsperf=dnsperf bind9-dnsutils=dig

work=$(mktemp -d /tmp/vtl-bench-dns-XXXXXX)
[ -n "${VTL_BENCH_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT  # VTL_BENCH_KEEP=1 keeps the capture

# 10,000 queries: names of one zone with A most, then AAAA, MX, TXT, and one
# in twenty for a name that does not exist.
/usr/bin/python3 - "$work/queries.txt" <<'EOF'
import sys
with open(sys.argv[1], "w") as f:
    for i in range(10000):
        if i % 20 == 19:
            f.write("host%d.missing.test A\n" % i)
        elif i % 10 == 3:
            f.write("mail.bench.test MX\n")
        elif i % 10 == 7:
            f.write("info.bench.test TXT\n")
        elif i % 4 == 1:
            f.write("www%d.bench.test AAAA\n" % (i % 500))
        else:
            f.write("www%d.bench.test A\n" % (i % 500))
EOF

capture() {
  server='' dump=''
  local pcap=$work/dns.pcap
  dnsmasq --keep-in-foreground -C /dev/null --no-resolv --no-hosts --no-poll \
    --bind-interfaces --listen-address=127.0.0.1 --port=53 --user=root \
    --pid-file="$work/dnsmasq.pid" --cache-size=0 --dns-forward-max=1000 \
    --address=/bench.test/10.1.2.3 --address=/bench.test/fd00::3 \
    --mx-host=mail.bench.test,mx.bench.test,10 \
    --txt-record=info.bench.test,"v=spf1 ip4:10.1.2.0/24 -all" \
    --local=/missing.test/ 2>"$work/dnsmasq.err" &
  server=$!
  trap 'kill $server ${dump:-} 2>/dev/null || true' EXIT
  wait_port 53
  start_dump "$pcap" "port 53"
  dnsperf -s 127.0.0.1 -p 53 -d "$work/queries.txt" -n $(((queries + 9999) / 10000)) -c 4 \
    -Q 20000 >"$work/dnsperf.out"
  head -1000 "$work/queries.txt" >"$work/tcp.txt"
  dig @127.0.0.1 -p 53 +tcp +keepopen +tries=1 +noall +comments -f "$work/tcp.txt" |
    grep -c 'status:' >"$work/tcp.answered" || true
  stop_dump "$pcap"
  echo $(($(awk '/Queries completed:/ {print $3}' "$work/dnsperf.out") + $(cat "$work/tcp.answered"))) \
    >"$work/dns.ops"
  grep -h 'Queries lost:' "$work/dnsperf.out" >&2
}
export -f capture
export work queries

echo "$name: capturing about $queries DNS queries on a private loopback..." >&2
in_namespace capture
measure dns "$work/dns.pcap" dns dns.transaction "$(cat "$work/dns.ops")" queries -- \
  -Y dns -T fields -e dns.qry.name -e dns.flags.rcode
