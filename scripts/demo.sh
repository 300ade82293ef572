#!/usr/bin/env bash
# Installs, builds and runs the viewer for SYMBOL against the built-in
# simulated relay on loopback.
# Usage: scripts/demo.sh [SYMBOL]
set -euo pipefail
cd "$(dirname "$0")/.."

symbol=${1:-ABAT}
scripts/install-deps.sh
cmake -S . -B build -G Ninja
cmake --build build

# The simulated relay and the WebSocket feed are built; the terminal interface
# that draws the ladder is not yet, so there is nothing to show.
echo "ladderscope-tui: the terminal interface is not built yet, so the live ladder for $symbol" >&2
echo "cannot be shown. The simulated relay is: build/tools/relay-sim/relay-sim --port 0" >&2
echo "Run scripts/test.sh to test what is built." >&2
exit 1
