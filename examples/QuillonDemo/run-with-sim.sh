#!/usr/bin/env bash
# Starts `quillon sim` on a virtual serial line and QuillonDemo in client mode on that line.
# The demo reads its port only from QuillonDemo.dat beside its executable, so it runs from a
# run folder of its own (a copy of the program, its introduction and settings naming the line);
# the settings beside the built program are left alone.
#   examples/QuillonDemo/run-with-sim.sh [build-dir]      (default: build)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
demo="$build/examples/QuillonDemo/QuillonDemo"
sim="$build/tools/quillon"
for f in "$demo" "$sim"; do
  [ -x "$f" ] || { echo "run-with-sim: $f not found: build first" >&2; exit 1; }
done

run=$(mktemp -d "${TMPDIR:-/tmp}/quillon-demo-run-XXXXXX")
line="$run/line"
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$run"
}
trap cleanup EXIT

cp "$demo" "$run/"
cp examples/QuillonDemo/Introduction.rtf "$run/"
printf '[ModbusConnection1]\nPort=%s\nConnectionMode=0\nEarlyFrameCompletion=1\n' "$line" > "$run/QuillonDemo.dat"

"$sim" sim --link "$line" > "$run/sim.log" 2>&1 &
sim_pid=$!
# Ready once the simulated device reports its line open (bounded).
for _ in $(seq 150); do
  grep -q "Connected to" "$run/sim.log" 2>/dev/null && break
  kill -0 "$sim_pid" 2>/dev/null || { cat "$run/sim.log" >&2; exit 1; }
  sleep 0.1
done
grep -q "Connected to" "$run/sim.log" || { echo "run-with-sim: the simulator did not start" >&2; exit 1; }

echo "QuillonDemo in client mode on $line (the simulated device's log: $run/sim.log)"
"$run/QuillonDemo"
