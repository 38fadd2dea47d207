#!/usr/bin/env bash
# `vantorel analyze --pcap` over a large real TLS capture with the tls
# package, against tshark's TLS dissector over the same file in the same run:
# handshakes/s and MB/s, and their ratio.
#
# The capture is made here, inside a private network namespace (its own
# loopback, so port 8443 collides with nothing on the host): openssl
# s_server with a fresh self-signed ECDSA P-256 certificate (openssl req
# -x509) serving its status page, loaded by openssl s_time in rounds of
# one second, each a full handshake per connection, in turn TLS 1.2 and
# TLS 1.3, and every fourth round TLS 1.2 session resumption, until at least
# HANDSHAKES connections were made. Handshakes are counted from what s_time
# says it did.
#
#   bench/analyze_tls.sh [BUILD_DIR] [HANDSHAKES]
#
# BUILD_DIR: a Release build with vantorel and plugin_packages built (default
# build-release). HANDSHAKES: at least 10,000 (default 20,000). Needs root
# (namespace, capture), tcpdump, tshark (with capinfos) and openssl.
set -euo pipefail

name=analyze_tls
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build-release}" && pwd)
handshakes=${2:-20000}
# shellcheck source=bench/capture_lib.sh
. "$here/capture_lib.sh"
command -v openssl >/dev/null || die "openssl is not installed"
preflight tls

work=$(mktemp -d /tmp/vtl-bench-tls-XXXXXX)
[ -n "${VTL_BENCH_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT  # VTL_BENCH_KEEP=1 keeps the capture

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
  -subj "/CN=bench.test" -addext "subjectAltName=DNS:bench.test" \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

capture() {
  server='' dump=''
  local pcap=$work/tls.pcap done=0 round=0 n mode
  openssl s_server -quiet -www -accept 127.0.0.1:8443 -cert "$work/cert.pem" \
    -key "$work/key.pem" </dev/null >"$work/s_server.log" 2>&1 &
  server=$!
  trap 'kill $server ${dump:-} 2>/dev/null || true' EXIT
  wait_port 8443
  start_dump "$pcap" "tcp port 8443"
  while [ "$done" -lt "$handshakes" ]; do
    round=$((round + 1))
    case $((round % 4)) in
      0) mode="-reuse -tls1_2" ;;
      1 | 3) mode="-new -tls1_3" ;;
      2) mode="-new -tls1_2" ;;
    esac
    # shellcheck disable=SC2086
    n=$(openssl s_time -connect 127.0.0.1:8443 $mode -www / -time 1 2>/dev/null |
      awk '/connections in .* real seconds/ {n += $1} END {print n + 0}')
    [ "$n" -gt 0 ] || { echo "$name: s_time made no connection ($mode)" >&2; return 1; }
    done=$((done + n))
  done
  stop_dump "$pcap"
  echo "$done" >"$work/tls.ops"
}
export -f capture
export work handshakes

echo "$name: capturing at least $handshakes TLS handshakes on a private loopback..." >&2
in_namespace capture
measure tls "$work/tls.pcap" tls tls.handshake "$(cat "$work/tls.ops")" handshakes -- \
  -d 'tcp.port==8443,tls' -Y tls.handshake -T fields -e tls.handshake.type
