#!/usr/bin/env bash
# Builds a shippable release: the operator's x-only public key (64 hex digits, as
# `quorvane-manifest keygen` prints it and writes to operator.pub) is pinned into the wallet as
# the key every signed manifest must verify against.
#
#   scripts/build-release.sh <operator-xonly-hex | path/to/operator.pub> [build-dir]
#
# Refuses a missing or malformed key and the public modeled test key (anyone can sign for it).
set -euo pipefail
cd "$(dirname "$0")/.."

modeled="ce675626dba00b797a02dbee14ea55f0d3dd7c5236306935660f0c87e560d411"

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: scripts/build-release.sh <operator-xonly-hex | operator.pub> [build-dir]" >&2
  exit 2
fi
key="$1"
if [ -f "$key" ]; then
  key=$(tr -d ' \t\r\n' < "$key")
fi
key=$(printf '%s' "$key" | tr 'A-F' 'a-f')
if ! printf '%s' "$key" | grep -Eq '^[0-9a-f]{64}$'; then
  echo "build-release: the operator key must be 64 hex digits" >&2
  exit 2
fi
if [ "$key" = "$modeled" ]; then
  echo "build-release: refusing the PUBLIC modeled/test key; pin the real operator key" >&2
  exit 2
fi
build="${2:-build-release}"

bash scripts/setup --deps-only
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVANE_BUILD_TESTS=OFF \
      -DQUORVANE_BUILD_BENCH=OFF -DQUORVANE_PINNED_OPERATOR_XONLY="$key"
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)"
echo "build-release: pinned operator key $key in $build"
