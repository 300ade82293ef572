#!/usr/bin/env bash
# Installs, builds and runs the viewer for SYMBOL against the built-in
# simulated relay on loopback, over WebSocket, or with --quic over QUIC (the
# viewer's default protocol), trusting the simulator's own CA through
# SSL_CERT_FILE. Quitting the viewer ('q') stops the simulator too.
# Usage: scripts/demo.sh [--quic] [SYMBOL] [viewer options...]
set -euo pipefail
cd "$(dirname "$0")/.."

quic=0
if [ "${1:-}" = "--quic" ]; then
    quic=1
    shift
fi
symbol=${1:-ABAT}
shift || true
scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target ladderscope-tui relay-sim

work=$(mktemp -d)
sim_out="$work/relay-sim.out"
ca="$work/relay-ca.pem"
sim_args=(--port 0)
if [ "$quic" = 1 ]; then sim_args+=(--quic-port 0 --quic-ca-out "$ca"); fi
build/tools/relay-sim/relay-sim "${sim_args[@]}" >"$sim_out" 2>&1 &
sim_pid=$!
cleanup() {
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

# The port the simulator chose, from its line "relay-sim [QUIC ]listening on 127.0.0.1:PORT".
wait_for_port() {
    local pattern=$1 found=""
    for _ in $(seq 100); do
        found=$(sed -n "s/^relay-sim ${pattern}listening on 127\\.0\\.0\\.1:\\([0-9]*\\)\$/\\1/p" "$sim_out")
        if [ -n "$found" ]; then
            echo "$found"
            return 0
        fi
        kill -0 "$sim_pid" 2>/dev/null || break
        sleep 0.05
    done
    echo "demo: the simulated relay did not start:" >&2
    cat "$sim_out" >&2
    return 1
}

status=0
if [ "$quic" = 1 ]; then
    port=$(wait_for_port "QUIC ")
    SSL_CERT_FILE="$ca" build/ladderscope-tui "$symbol" --protocol quic \
        --quic-url "quic://127.0.0.1:$port" "$@" || status=$?
else
    port=$(wait_for_port "")
    build/ladderscope-tui "$symbol" --protocol ws --remote "ws://127.0.0.1:$port/api/ws/l2" "$@" ||
        status=$?
fi
exit "$status"
