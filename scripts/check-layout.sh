#!/usr/bin/env bash
# Fails when a module below the program's top includes it: only src/app/ and src/bin/ may
# include "app/...". Prints the offending lines.
set -euo pipefail
cd "$(dirname "$0")/.."

offending=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]app/' src |
    grep -vE '^src/(app|bin)/' || true)
if [[ -n "$offending" ]]; then
    echo "check-layout: only src/app/ and src/bin/ may include \"app/...\":" >&2
    echo "$offending" >&2
    exit 1
fi
