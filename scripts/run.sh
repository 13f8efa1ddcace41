#!/usr/bin/env bash
# Sets up, builds, and runs a short Modbus session between two processes on a virtual line.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build
build/tools/quillon --version
scripts/demo-session.sh
