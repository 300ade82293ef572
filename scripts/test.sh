#!/usr/bin/env bash
# Installs the dependencies, builds the viewer and its tests and runs every test. The benchmarks
# have a build of their own (README, "Benchmarks"); a test build keeps line tables as its debug
# information, which is all a failure's stack trace needs.
# Usage: scripts/test.sh [build-dir] [extra cmake options...]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
shift || true

scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DLADDERSCOPE_BENCH=OFF -DLADDERSCOPE_LINE_TABLES=ON "$@"
cmake --build "$build"
# Most tests wait on sockets and timers rather than burn a core, so twice as many run at once.
ctest --test-dir "$build" --output-on-failure -j "$((2 * $(nproc)))" --timeout 300
