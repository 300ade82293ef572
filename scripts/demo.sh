#!/usr/bin/env bash
# Installs, builds and runs the viewer for SYMBOL against the built-in
# simulated relay on loopback, over WebSocket. Quitting the viewer ('q') stops
# the simulator too.
# Usage: scripts/demo.sh [SYMBOL] [viewer options...]
set -euo pipefail
cd "$(dirname "$0")/.."

symbol=${1:-ABAT}
shift || true
scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target ladderscope-tui relay-sim

sim_out=$(mktemp)
build/tools/relay-sim/relay-sim --port 0 >"$sim_out" 2>&1 &
sim_pid=$!
cleanup() {
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    rm -f "$sim_out"
}
trap cleanup EXIT INT TERM

port=""
for _ in $(seq 100); do
    port=$(sed -n 's/^relay-sim listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$sim_out")
    [ -n "$port" ] && break
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.05
done
if [ -z "$port" ]; then
    echo "demo: the simulated relay did not start:" >&2
    cat "$sim_out" >&2
    exit 1
fi

status=0
build/ladderscope-tui "$symbol" --protocol ws --remote "ws://127.0.0.1:$port/api/ws/l2" "$@" ||
    status=$?
exit "$status"
