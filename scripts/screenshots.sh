#!/usr/bin/env bash
# Saves a PNG of every view of QuillonDemo (the main window in each mode, every page, every
# dialog) as it looks on a 1280x1024 X display with the fonts installed, into the folder given
# (default: build/screenshots). The layout test takes them while it measures every text; the
# monitor on a simulator's tap during a poll is taken by scripts/monitor-screenshot.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
out="$(realpath -m "${1:-build/screenshots}")"
mkdir -p "$out"
cmake --build build --target quillon_demo_layout_test QuillonDemo quillon_cli
QUILLON_SCREENSHOTS="$out" QT_QPA_PLATFORM=xcb \
  xvfb-run -a -s "-screen 0 1280x1024x24" build/tests/demo/quillon_demo_layout_test
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x1024x24" scripts/monitor-screenshot.sh "$out/monitor-on-sim-tap.png"
echo "screenshots: $out"
