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

if [ ! -x build/ladderscope-tui ] || [ ! -x build/tools/relay-sim/relay-sim ]; then
    echo "ladderscope-tui: the viewer and the simulated relay are not built yet; this" >&2
    echo "checkout holds the market data core (decoder, order book, ladder statistics)." >&2
    echo "Run scripts/test.sh to test it." >&2
    exit 1
fi
