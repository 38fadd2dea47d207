# shellcheck shell=bash
# Shared by the capture benchmarks (bench/analyze_http.sh, analyze_dns.sh,
# analyze_tls.sh, analyze_amqp.sh, analyze_mongodb.sh, analyze_nats.sh,
# analyze_mqtt.sh, analyze_kafka.sh, analyze_kv.sh, analyze_sql_pcap.sh);
# sourced, not run.
#
# shellcheck disable=SC2154  # name, build and work are the sourcing script's
# A script sets `name` (its prefix in messages), `build` and `work`, makes
# its captures inside a private network namespace with `in_namespace`, and
# times them with `measure`, which prints the same lines as the other
# analyze_*.sh benchmarks.

die() { echo "$name: $*" >&2; exit 1; }

# Tools the script cannot do without, plugin packages that must be built,
# and root (namespace, capture, packages).
preflight() {  # plugin...
  local tool p
  for tool in tcpdump tshark capinfos unshare ip; do
    command -v "$tool" >/dev/null || die "$tool is not installed"
  done
  vantorel=$build/vantorel
  plugins=$build/plugins
  [ -x "$vantorel" ] || die "$vantorel not built"
  for p in "$@"; do
    [ -f "$plugins/$p/parser.wasm" ] || die "plugin_$p not built (target plugin_packages)"
  done
  [ "$(id -u)" -eq 0 ] || die "needs root for the namespace and the capture"
}

# Installs the Debian packages holding the servers and load tools that are
# missing (benchmark-only: `make test` does not need them). Arguments are
# package=command pairs, or package=python3:module for Python modules; the
# packages' own services are stopped again: the benchmark runs its servers in
# its namespace.
install_missing() {  # package=command...
  local pair what pkgs=()
  for pair in "$@"; do
    what=${pair#*=}
    case $what in
      python3:*) /usr/bin/python3 -c "import ${what#python3:}" 2>/dev/null && continue ;;
      *) command -v "$what" >/dev/null || [ -x "/usr/sbin/$what" ] && continue ;;
    esac
    pkgs+=("${pair%%=*}")
  done
  [ ${#pkgs[@]} -gt 0 ] || return 0
  echo "$name: installing the benchmark's servers and load tools with apt-get: ${pkgs[*]}" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    -o DPkg::Lock::Timeout=600 "${pkgs[@]}" >&2 ||
    die "apt-get could not install ${pkgs[*]}"
  for pair in "${pkgs[@]}"; do
    service "$pair" stop >/dev/null 2>&1 || true
  done
}

# Runs a function of the calling script in a new network namespace, whose
# loopback is up: fixed ports collide with nothing on the host and nothing
# but the benchmark's own traffic is captured.
in_namespace() {  # function args...
  unshare --net bash -c 'set -euo pipefail; ip link set lo up; "$@"' in_namespace "$@"
}

wait_port() {  # port [proto: tcp|udp]
  local _
  for _ in $(seq 400); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "$name: nothing listens on port $1" >&2
  return 1
}

# tcpdump on the namespace's loopback into $1 with filter $2; its pid in
# $dump once it is listening.
start_dump() {  # file filter
  tcpdump -i lo -s 0 -B 65536 -U -w "$1" "$2" 2>"$1.tcpdump.err" &
  dump=$!
  local _
  for _ in $(seq 200); do
    grep -qs 'listening on' "$1.tcpdump.err" && return 0
    sleep 0.05
  done
  echo "$name: tcpdump did not start: $(cat "$1.tcpdump.err")" >&2
  return 1
}

stop_dump() {  # file
  sleep 0.2  # the last replies reach the capture
  kill -INT "$dump"
  wait "$dump" || true
  grep -E 'packets dropped by kernel' "$1.tcpdump.err" | grep -v '^0 ' >&2 || true
}

file_size() { stat -c %s "$1" 2>/dev/null || echo 0; }

seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>"$work/last.err" || { cat "$work/last.err" >&2; return 1; }
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
# CPU seconds (user and system) of a command: on a shared machine wall
# time says more about the neighbours than about the program.
cpu_seconds() {
  /usr/bin/time -f '%U %S' -o "$work/cpu" "$@" >/dev/null 2>"$work/last.err" ||
    { cat "$work/last.err" >&2; return 1; }
  awk '{ printf "%.3f", $1 + $2 }' "$work/cpu"
}

# Times `vantorel analyze --pcap` (with the package plugin and a rule on
# the observation type) and tshark (its arguments after --) over the same
# file, and prints the figures: count is the number of units (transactions,
# queries, handshakes, messages) in the file.
measure() {  # label pcap package observation count unit -- tshark-args...
  local label=$1 pcap=$2 package=$3 type=$4 count=$5 unit=$6
  shift 7
  local run=$work/run-$label packets bytes analyze tshark_s analyze_cpu tshark_cpu
  mkdir -p "$run/rules" "$run/plugins"
  rm -rf "${run:?}/plugins/$package"
  cp -r "$plugins/$package" "$run/plugins/$package"
  cat >"$run/rules/main.vtl" <<EOF
rule "errors" do on "$type" when error emit "bench.error" do message = "error" end end
EOF
  cat >"$run/vantorel.json" <<EOF
{"rules": ["rules/main.vtl"], "plugins": ["$run/plugins"], "sensor_id": "bench"}
EOF
  packets=$(capinfos -M -c "$pcap" | awk -F: '/Number of packets/ {gsub(/ /, "", $2); print $2}')
  bytes=$(file_size "$pcap")
  cat "$pcap" >/dev/null  # page cache warm for every run
  analyze=$(cd "$run" && seconds "$vantorel" analyze --pcap "$pcap")
  grep -E 'WARN|ERROR' "$work/last.err" | head -5 >&2 || true
  tshark_s=$(seconds tshark -n -r "$pcap" "$@")
  analyze_cpu=$(cd "$run" && cpu_seconds "$vantorel" analyze --pcap "$pcap")
  tshark_cpu=$(cpu_seconds tshark -n -r "$pcap" "$@")
  # With no event service the analyzer retries and drains for about a
  # second before it exits: its time over an empty capture, told apart.
  head -c 24 "$pcap" >"$work/empty.pcap"
  local fixed
  fixed=$(cd "$run" && seconds "$vantorel" analyze --pcap "$work/empty.pcap")
  local row='  %-26s %8.3f s %12.0f '"$unit"'/s %9.1f MB/s\n'
  printf '%s: %s packets, %s %s, %.1f MB\n' "$label" "$packets" "$count" "$unit" \
    "$(calc "$bytes / 1000000")"
  # shellcheck disable=SC2059
  printf "$row" "vantorel analyze --pcap" "$analyze" "$(calc "$count / $analyze")" \
    "$(calc "$bytes / 1000000 / $analyze")"
  # shellcheck disable=SC2059
  printf "$row" "tshark $(tshark_label "$@")" "$tshark_s" "$(calc "$count / $tshark_s")" \
    "$(calc "$bytes / 1000000 / $tshark_s")"
  printf '  analyze vs tshark: %.1fx faster\n' "$(calc "$tshark_s / $analyze")"
  printf '  analyze over an empty capture (start-up, drain): %.3f s\n' "$fixed"
  printf '  CPU seconds: analyze %.3f, tshark %.3f (%.1fx)\n' "$analyze_cpu" "$tshark_cpu" \
    "$(calc "$tshark_cpu / $analyze_cpu")"
}

# The display filter of a tshark command line, for the report.
tshark_label() {
  while [ $# -gt 0 ]; do
    [ "$1" = -Y ] && { echo "-Y $2"; return; }
    shift
  done
}

export -f die wait_port start_dump stop_dump file_size
export name  # die and wait_port also run in the namespace
