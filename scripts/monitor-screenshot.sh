#!/usr/bin/env bash
# Under an X display: QuillonDemo in monitor mode on the tap of `quillon sim` while `quillon read
# --poll` runs at full rate on the sim's line; saves the screen once the log shows the decoded
# queries and replies. scripts/screenshots.sh runs it on a virtual display.
#   scripts/monitor-screenshot.sh OUT.png [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
shot=$(realpath -m "$1")
build=${2:-build}
quillon="$build/tools/quillon"
run=$(mktemp -d "${TMPDIR:-/tmp}/quillon-monitor-shot-XXXXXX")
sim_pid=
demo_pid=
cleanup() {
  for pid in $demo_pid $sim_pid; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$run"
}
trap cleanup EXIT

# Waits up to 15 s for Pattern in File.
wait_for() {
  for _ in $(seq 150); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "monitor-screenshot: \"$2\" never appeared in $1" >&2
  return 1
}

"$quillon" sim --link "$run/line" --tap "$run/tap" > "$run/sim.log" 2>&1 &
sim_pid=$!
wait_for "$run/sim.log" "Connected to"

cp "$build/examples/QuillonDemo/QuillonDemo" examples/QuillonDemo/Introduction.rtf "$run/"
# The log is also written to a file, so that the script can tell when it shows the traffic.
printf '[General]\nLogTransactionsToFile=1\n[ModbusConnection1]\nPort=%s\nConnectionMode=2\nEarlyFrameCompletion=1\n' "$run/tap" \
  > "$run/QuillonDemo.dat"
"$run/QuillonDemo" > "$run/demo.log" 2>&1 &
demo_pid=$!
timeout 15 xdotool search --sync --name "Quillon" > /dev/null
wait_for "$run/TransactionLog.txt" "Connected to"

timeout 60 "$quillon" read holding 0 10 --poll 200 --interval 0 --stats --port "$run/line" > "$run/poll.log"
tail -2 "$run/poll.log"
wait_for "$run/TransactionLog.txt" "Reply from server 1: Read Holding Registers, 10 values from 0"
# The last reply of the poll has reached the window's log.
for _ in $(seq 150); do
  [ "$(grep -c "Reply from server 1" "$run/TransactionLog.txt")" -ge 200 ] && break
  sleep 0.1
done
echo "decoded in the demo: $(grep -c "Query to server 1" "$run/TransactionLog.txt") queries, $(grep -c "Reply from server 1" "$run/TransactionLog.txt") replies"
import -window root "$shot"
echo "screenshot: $shot"
