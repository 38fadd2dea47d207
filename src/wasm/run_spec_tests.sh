#!/bin/sh
# Converts the WebAssembly core test scripts with wast2json and runs them with
# the driver. Usage: run_spec_tests.sh DRIVER SUITE_DIR WORK_DIR
# Exits 77 (skipped) when the suite or wast2json is absent.
set -eu
driver=$1
suite=$2
work=$3
if [ ! -d "$suite" ]; then
  echo "skipped: no WebAssembly test suite at $suite"
  exit 77
fi
if ! command -v wast2json >/dev/null 2>&1; then
  echo "skipped: wast2json (Debian package wabt) is not installed"
  exit 77
fi
rm -rf "$work"
mkdir -p "$work"
for f in "$suite"/*.wast; do
  name=$(basename "$f" .wast)
  case "$name" in
    simd_*) continue ;;  # SIMD is not supported by the engine
  esac
  wast2json "$f" -o "$work/$name.json"
done
# Every execution mode: generated code where the machine has it, and the
# interpreter alone.
echo "== default execution mode"
"$driver" "$work"/*.json
echo "== interpreter"
exec "$driver" --interpreter "$work"/*.json
