#!/usr/bin/env bash
# The main job, end to end: install, build, and put the pieces through their paces.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$(nproc)"

mirvak=$PWD/build/dev/cli/mirvak
work=$(mktemp -d /tmp/mirvak-demo-XXXXXX)
trap 'rm -rf "$work"' EXIT

echo "== the digest that pins a file"
"$mirvak" --state "$work/state" hash "$mirvak"
