#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests and the benchmarks use.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
    cmake ninja-build g++ ccache pkg-config
    clang libclang-rt-14-dev          # libFuzzer and sanitizer runtimes
    libboost1.81-dev                  # Asio and Beast; never the default 1.74
    libssl-dev libgnutls28-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev
    nlohmann-json3-dev libcli11-dev libspdlog-dev libfmt-dev libicu-dev
    libgtest-dev libgmock-dev libbenchmark-dev libmsgpuck-dev
    libvterm-dev tmux
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
$sudo apt-get update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
