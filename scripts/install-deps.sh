#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests and the benchmarks use.
# Safe to run again: apt-get skips what is already there.
#
# The QUIC library comes from Debian's bookworm-backports suite: stable's ngtcp2 0.12 never frees
# a peer's unidirectional stream. The suite is added from the same archive the machine's own
# apt sources name, and only the ngtcp2 packages are taken from it.
set -euo pipefail

packages=(
    cmake ninja-build g++ ccache pkg-config
    clang libclang-rt-14-dev          # libFuzzer and sanitizer runtimes
    libboost1.81-dev                  # Asio and Beast; never the default 1.74
    libssl-dev libgnutls28-dev
    nlohmann-json3-dev libcli11-dev libspdlog-dev libfmt-dev libicu-dev
    libgtest-dev libgmock-dev libbenchmark-dev libmsgpuck-dev
    libvterm-dev tmux
)

backports=(libngtcp2-dev libngtcp2-crypto-gnutls-dev)
backports_suite=bookworm-backports

installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}
# ngtcp2 1.x, not stable's 0.12.
backport_installed() {
    installed "$1" && dpkg --compare-versions "$(dpkg-query -W -f='${Version}' "$1")" ge 1.0
}

missing=()
for p in "${packages[@]}"; do
    installed "$p" || missing+=("$p")
done
missing_backports=()
for p in "${backports[@]}"; do
    backport_installed "$p" || missing_backports+=("$p")
done
if [ ${#missing[@]} -eq 0 ] && [ ${#missing_backports[@]} -eq 0 ]; then
    exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

# The URI of the machine's own entry for Debian's main suite, from either source format.
debian_uri() {
    local f
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -e "$f" ] || continue
        awk -v want=bookworm '
            function flush() { if (uri != "" && has) { print uri; found = 1; exit } uri = ""; has = 0 }
            /^[[:space:]]*$/ { flush(); next }
            /^URIs:/ { uri = $2 }
            /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == want) has = 1 }
            END { if (!found) flush() }' "$f"
    done
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | awk '$1 == "deb" { i = 2; if ($i ~ /^\[/) while ($i !~ /\]$/) i++; if ($i ~ /^\[/ || $i ~ /\]$/) i++; if ($(i + 1) == "bookworm") print $i }' || true
}

if [ ${#missing_backports[@]} -ne 0 ] && ! (apt-cache policy 2>/dev/null || true) |
    awk -v s="$backports_suite" '$0 ~ s { found = 1 } END { exit !found }'; then
    uri=$(debian_uri | awk 'NR == 1')
    if [ -z "$uri" ]; then
        echo "install-deps: no apt source for Debian bookworm found to add $backports_suite from" >&2
        exit 1
    fi
    printf 'Types: deb\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
        "$uri" "$backports_suite" | $sudo tee /etc/apt/sources.list.d/ladderscope-backports.sources >/dev/null
fi

$sudo apt-get update
if [ ${#missing[@]} -ne 0 ]; then
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
if [ ${#missing_backports[@]} -ne 0 ]; then
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends \
        -t "$backports_suite" "${missing_backports[@]}"
fi
