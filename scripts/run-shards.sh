#!/usr/bin/env bash
# Runs a GoogleTest program as SHARDS processes at once, each taking its share of the tests
# (GTEST_TOTAL_SHARDS), and fails when any of them fails, printing that shard's whole output.
# A sanitizer build spends about half a second starting each process and checks for leaks as
# each ends, so a few long processes cost far less than one per test; a leak still fails the
# shard that holds it. GTEST_FILTER, if set, picks the tests as usual.
# Usage: scripts/run-shards.sh TEST-PROGRAM SHARDS [SECONDS-PER-SHARD]
set -euo pipefail

program=$(realpath "$1")
shards=$2
limit=${3:-1800}
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

pids=()
for ((i = 0; i < shards; i++)); do
    # The tests expect to run where ctest runs them: the program's own folder.
    (cd "$(dirname "$program")" &&
        GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i timeout "$limit" "$program" \
            >"$logs/$i.log" 2>&1) &
    pids+=($!)
done

failed=0
for ((i = 0; i < shards; i++)); do
    if wait "${pids[$i]}"; then
        echo "shard $i/$shards: $(grep -E '^\[  PASSED  \]' "$logs/$i.log" || echo 'no tests')"
    else
        status=$?
        failed=1
        echo "== shard $i/$shards failed (exit status $status):"
        cat "$logs/$i.log"
    fi
done
exit "$failed"
