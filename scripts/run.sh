#!/usr/bin/env bash
# Sets up, builds (with the Qt demonstration program) and runs: QuillonDemo in client mode
# against `quillon sim` on a virtual serial line. With no display, a command-line session on
# such a line instead.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_BUILD_GUI=ON
cmake --build build --target quillon_cli QuillonDemo
build/tools/quillon --version
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display (neither DISPLAY nor WAYLAND_DISPLAY is set): running the command-line session instead."
  exec scripts/demo-session.sh
fi
exec examples/QuillonDemo/run-with-sim.sh build
