#!/usr/bin/env bash
# A short Modbus session with no serial hardware: `quillon sim` serves a demonstration map on
# a virtual serial line, and `quillon` reads and writes it from a second process. The
# simulator's log lines are shown indented, marked [sim].
#   scripts/demo-session.sh            (after a build into build/)
#   QUILLON=/path/to/quillon scripts/demo-session.sh
set -euo pipefail
cd "$(dirname "$0")/.."
quillon=${QUILLON:-build/tools/quillon}
[ -x "$quillon" ] || { echo "demo-session: $quillon not found: build first" >&2; exit 1; }

dir=$(mktemp -d "${TMPDIR:-/tmp}/quillon-demo-XXXXXX")
line="$dir/line"
source scripts/sim-line.sh
cleanup() {
  stop_sim
  rm -rf "$dir"
}
trap cleanup EXIT

start_sim "$quillon" "$line" "  [sim] " || { echo "demo-session: the simulator did not start" >&2; exit 1; }

run() {
  echo
  echo "\$ quillon $*"
  # A refused request is part of the show: its exit status 1 does not end the session.
  "$quillon" "$@" --port "$line" || echo "(exit status $?)"
}

run read holding 0 5 --frames
run write register 1 1234 --frames
run read holding 0 5
run write coils 0 off on off
run read coils 0 4
run read input 0 4 --json
run write register 10 500
run read holding 50 1
run write register 2 4321 --address 0
run read holding 0 3 --poll 5 --interval 100 --stats
echo
