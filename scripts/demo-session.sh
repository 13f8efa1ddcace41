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
sim_pid=
relay_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  if [ -n "$relay_pid" ]; then wait "$relay_pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT

coproc SIM { exec "$quillon" sim --link "$line" 2>&1; }
sim_pid=$SIM_PID
# A descriptor of our own: bash keeps the coprocess's from background jobs.
exec {sim_out}<&"${SIM[0]}"

# Ready once it reports the connection open; bounded, in case it cannot start.
ready=
while IFS= read -r -t 15 text <&"$sim_out"; do
  echo "  [sim] $text"
  case $text in *"Connected to"*) ready=1; break ;; esac
done
[ -n "$ready" ] || { echo "demo-session: the simulator did not start" >&2; exit 1; }
# From here on its log is relayed as it comes (and so never fills the pipe).
sed -u 's/^/  [sim] /' <&"$sim_out" &
relay_pid=$!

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
