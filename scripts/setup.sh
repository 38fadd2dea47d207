#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the benchmarks and the
# demo need. Idempotent: when everything is present it does nothing and says nothing.
# `setup.sh lint` also installs the linter that `make lint` runs.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  clang lld libclang-rt-14-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libfmt-dev libre2-dev
  libprotobuf-dev protobuf-compiler
  libssl-dev libcurl4-openssl-dev libcpp-httplib-dev
  zlib1g-dev libzstd-dev libsnappy-dev liblz4-dev libnghttp2-dev
  libpcap-dev libarchive-dev libutf8proc-dev
  wabt wasi-libc libc++-14-dev-wasm32 libc++abi-14-dev-wasm32 libclang-rt-14-dev-wasm32
  libxbyak-dev
  python3 iproute2 procps
  tcpdump tshark curl
)

if [ "${1:-}" = lint ]; then
  # Debian 12's clang-tidy 14 cannot parse libstdc++ 12's <expected>.
  packages+=(clang-tidy-19)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
