#!/usr/bin/env bash
# Installs the Debian packages the project needs (asking apt only for what is missing), then
# checks that every tool and peer the build and the tests use is really there. A missing piece
# ends the set-up with one line naming it and the package that brings it, rather than showing
# up later as dozens of failing tests. Quiet when everything is in place.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev libasio-dev
  qt6-base-dev
  libmodbus-dev mbpoll python3-pymodbus python3-serial python3-serial-asyncio socat
  xvfb x11-apps imagemagick xdotool
  clang libclang-rt-14-dev
  dpkg-dev lintian man-db
)

"$(dirname "$0")/install-missing.sh" "${packages[@]}"

# What the tests use, each with the package that brings it. Debian's own Python: the one first
# on PATH may be another interpreter without the peers' modules.
python=/usr/bin/python3
fuzzer_runtime() {
  local lib
  lib=$(clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a 2>/dev/null) && [ -f "$lib" ]
}
checks=(
  "C++ compiler g++|g++ --version|g++"
  "cmake|cmake --version|cmake"
  "ninja|ninja --version|ninja-build"
  "git|git --version|git"
  "GoogleTest|pkg-config --exists gtest gmock|libgtest-dev libgmock-dev"
  "Google Benchmark|pkg-config --exists benchmark|libbenchmark-dev"
  "CLI11 headers|test -f /usr/include/CLI/CLI.hpp|libcli11-dev"
  "Asio headers (for the gateway)|test -f /usr/include/asio.hpp|libasio-dev"
  "Qt 6 Widgets|pkg-config --exists Qt6Widgets Qt6Test|qt6-base-dev"
  "libmodbus|pkg-config --exists libmodbus|libmodbus-dev"
  "mbpoll|mbpoll -V|mbpoll"
  "Python module serial (for the pymodbus peers)|$python -c 'import serial'|python3-serial"
  "Python module serial_asyncio (for the pymodbus server peer)|$python -c 'import serial_asyncio'|python3-serial-asyncio"
  "Python module pymodbus.server|$python -c 'import pymodbus.server, pymodbus.client'|python3-pymodbus"
  "socat|socat -V|socat"
  "xvfb-run|command -v xvfb-run|xvfb"
  "clang++|clang++ --version|clang"
  "clang's libFuzzer runtime|fuzzer_runtime|libclang-rt-14-dev"
  "dpkg-shlibdeps (for the Debian packages)|command -v dpkg-shlibdeps|dpkg-dev"
  "lintian|command -v lintian|lintian"
  "man|command -v man|man-db"
)
for check in "${checks[@]}"; do
  IFS='|' read -r what command package <<<"$check"
  if ! eval "$command" >/dev/null 2>&1; then
    echo "setup: $what is missing: install the Debian package $package" >&2
    exit 1
  fi
done
