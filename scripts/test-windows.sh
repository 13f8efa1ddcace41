#!/usr/bin/env bash
# Windows under Wine: cross-builds the core, `quillon` and the unit tests with mingw-w64, runs
# the unit tests with ctest under Wine, then our Windows `quillon` over pseudo-terminals mapped to
# COM ports against Linux peers:
#   Windows client  -> Linux `quillon sim`, pymodbus server (RTU, ASCII), libmodbus server (RTU)
#   Windows server  <- Linux pymodbus client (RTU, ASCII), libmodbus client (RTU)
#   Ctrl-C (SIGINT, which Wine turns into a console control event) ends the server in order
#   Windows client  -> socat as a serial device server (tcp://, loopback) -> Linux `quillon sim`
# Everything runs in a private Wine prefix made here and removed at the end, with one
# persistent wineserver. COM1 is mapped to /dev/null: Wine would otherwise map it to
# /dev/ttyS0, which may be the machine's console. Every process started here is ended here.
#
# Environment: QUILLON_LINUX_BUILD (default build-linux), QUILLON_WINDOWS_BUILD (build-win),
# QUILLON_WINDOWS_JOBS (build jobs, default 2: CI's machine has two cores).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
linux_build=${QUILLON_LINUX_BUILD:-build-linux}
win_build=${QUILLON_WINDOWS_BUILD:-build-win}
python=/usr/bin/python3

# --- set-up ---------------------------------------------------------------------------------
packages=(
  wine64 wine g++-mingw-w64-x86-64 googletest
  g++ cmake ninja-build pkg-config libcli11-dev libgtest-dev libgmock-dev
  socat libmodbus-dev python3-pymodbus python3-serial python3-serial-asyncio
)
scripts/install-missing.sh "${packages[@]}"
[ -f /usr/src/googletest/CMakeLists.txt ] || { echo "test-windows: /usr/src/googletest is missing (package googletest)" >&2; exit 1; }

stamp() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(stamp)" 'BEGIN { printf "%.1f s", b - a }'; }

# --- builds ---------------------------------------------------------------------------------
t0=$(stamp)
echo "=== Windows build ($win_build)"
cmake -S . -B "$win_build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
  -DQUILLON_BUILD_GUI=OFF -DQUILLON_BUILD_BENCH=OFF >/dev/null
jobs=${QUILLON_WINDOWS_JOBS:-2}
ninja -C "$win_build" -j"$jobs"
echo "=== Linux peers ($linux_build)"
[ -f "$linux_build/build.ninja" ] ||
  cmake -S . -B "$linux_build" -G Ninja -DQUILLON_BUILD_GUI=OFF -DQUILLON_BUILD_BENCH=OFF >/dev/null
ninja -C "$linux_build" -j"$jobs" quillon_cli libmodbus_rtu_server libmodbus_rtu_client
echo "=== builds: $(elapsed "$t0")"
win_quillon=$root/$win_build/tools/quillon.exe
linux_quillon=$root/$linux_build/tools/quillon
lm_server=$root/$linux_build/tests/interop/libmodbus_rtu_server
lm_client=$root/$linux_build/tests/interop/libmodbus_rtu_client
py_server=$root/tests/interop/peers/pymodbus_server.py
py_client=$root/tests/interop/peers/pymodbus_client.py

# --- the Wine prefix ------------------------------------------------------------------------
work=$(mktemp -d /tmp/quillon-windows.XXXXXX)
export WINEPREFIX=$work/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
pids=()        # every background process started here
server_pid=""  # the persistent wineserver
cleanup() {
  local status=$?
  set +e
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  if [ -n "$server_pid" ]; then
    # The prefix's own programs (device manager, services) first: they can outlive their server.
    timeout 20 wineserver -k 2>/dev/null
    kill "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
  fi
  # Whatever still runs in this prefix (found by its environment) ends too.
  local proc
  for proc in /proc/[0-9]*; do
    # A process may end while it is looked at: its environment is then gone, quietly.
    if { tr '\0' '\n' <"$proc/environ"; } 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX"; then
      kill -9 "${proc#/proc/}" 2>/dev/null
    fi
  done
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits up to $2 seconds (default 10) for the command in $1 to succeed.
wait_for() {
  local tries=$(( ${2:-10} * 20 ))
  while ! eval "$1"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.05
  done
}

# A socat pair: $win_end for COM5, $work/peer for the Linux peer.
start_pair() {
  rm -f "$win_end" "$work/peer"
  socat pty,raw,echo=0,link="$win_end" pty,raw,echo=0,link="$work/peer" 2>"$work/socat.err" &
  pair_pid=$!
  pids+=("$pair_pid")
  wait_for "[ -e '$win_end' ] && [ -e '$work/peer' ]" || { echo "test-windows: socat made no pair" >&2; exit 1; }
}
stop() {
  local pid
  for pid in "$@"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}

t0=$(stamp)
echo "=== Wine prefix $WINEPREFIX"
# The COM ports point at fixed paths; each test links its own pseudo-terminal there.
win_end=$work/win-end   # the Windows program's end of the line: COM5
loop_end=$work/loop     # COM6: what is written there comes back (the unit tests' loopback)
reg=$work/ports.reg
{
  printf 'REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\n'
  printf '"COM1"="/dev/null"\n'
  printf '"COM5"="%s"\n' "$win_end"
  printf '"COM6"="%s"\n' "$loop_end"
} >"$reg"
# The port's path must exist when Wine's device manager maps it: a first pair stands there.
start_pair
socat pty,raw,echo=0,link="$loop_end" EXEC:cat 2>"$work/loop.err" &
loop_pid=$!
pids+=("$loop_pid")
wait_for "[ -e '$loop_end' ]" || { echo "test-windows: socat made no loopback" >&2; exit 1; }
# Made by a passing wineserver, which goes with its device manager so that the next one reads
# the new port table; then the persistent one for the tests.
wineboot -i >/dev/null 2>&1
wine regedit /S "$reg" >/dev/null 2>&1
# A crash must not start a debugger (which ends the program with status 0).
wine reg delete 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /f >/dev/null 2>&1 || true
wineserver -k
wineserver -w
wineserver -f -p &
server_pid=$!
wine cmd /c exit >/dev/null 2>&1 || true
for n in 1 5 6; do
  link=$(readlink "$WINEPREFIX/dosdevices/com$n" || true)
  case $n in 1) want=/dev/null ;; 5) want=$win_end ;; 6) want=$loop_end ;; esac
  if [ "$link" != "$want" ]; then
    echo "test-windows: COM$n maps to '$link', not $want: refusing to go on" >&2
    exit 1
  fi
done
stop "$pair_pid"
echo "=== Wine set-up: $(elapsed "$t0")"

# --- unit tests under Wine ------------------------------------------------------------------
t0=$(stamp)
echo "=== unit tests (ctest under Wine)"
QUILLON_LOOPBACK_PORT=COM6 ctest --test-dir "$win_build" --output-on-failure -j2 --timeout 120
stop "$loop_pid"
echo "=== unit tests: $(elapsed "$t0")"

# --- over pseudo-terminals ------------------------------------------------------------------
failures=0
passes=0
skips=()
pass() { passes=$((passes + 1)); echo "PASS $1"; }
fail() { failures=$((failures + 1)); echo "FAIL $1"; [ -n "${2:-}" ] && sed 's/^/    /' "$2"; }

# Runs the Windows quillon with a bound; output in $work/out.
winq() { timeout 60 wine "$win_quillon" "$@" >"$work/out" 2>&1; }

expect_out() {  # name, expected text
  if [ "$(tr -d '\r' <"$work/out")" = "$2" ]; then pass "$1"; else fail "$1" "$work/out"; fi
}

t0=$(stamp)
echo "=== Windows quillon against Linux peers"
# Wine keeps neither parity nor 7 data bits on a pseudo-terminal, and sets other rates than the
# standard ones to 38400: every test runs 8 data bits, no parity, a standard rate.
line=(--port COM5 --baud 19200 --parity none)

# 1. Against the Linux `quillon sim` (its own pseudo-terminal, linked at $win_end).
for mode in rtu ascii; do
  rm -f "$win_end"
  "$linux_quillon" sim --link "$win_end" --parity none --mode "$mode" >"$work/sim.out" 2>&1 &
  sim_pid=$!
  pids+=("$sim_pid")
  wait_for "grep -q 'Serving address' '$work/sim.out'" || { fail "sim $mode: did not start" "$work/sim.out"; stop "$sim_pid"; continue; }
  winq read holding 0 5 "${line[@]}" --mode "$mode"
  expect_out "windows client -> linux quillon sim ($mode): read holding" "$(printf '0: 0\n1: 100\n2: 200\n3: 300\n4: 400')"
  winq write register 6 1234 "${line[@]}" --mode "$mode" && winq read holding 6 1 "${line[@]}" --mode "$mode"
  expect_out "windows client -> linux quillon sim ($mode): write then read back" "6: 1234"
  winq read coils 0 4 "${line[@]}" --mode "$mode"
  expect_out "windows client -> linux quillon sim ($mode): read coils" "$(printf '0: 1\n1: 0\n2: 1\n3: 0')"
  stop "$sim_pid"
done

# 2. Against pymodbus (RTU, ASCII) and libmodbus (RTU) servers.
run_server_peer() {  # name, mode, command...
  local name=$1 mode=$2
  shift 2
  start_pair
  "$@" >"$work/peer.out" 2>"$work/peer.err" &
  local peer_pid=$!
  pids+=("$peer_pid")
  if ! wait_for "grep -q READY '$work/peer.out'"; then
    fail "$name: peer did not start" "$work/peer.err"
  else
    winq read holding 0 5 "${line[@]}" --mode "$mode"
    expect_out "windows client -> $name ($mode): read holding" "$(printf '0: 1000\n1: 1001\n2: 1002\n3: 1003\n4: 1004')"
    winq write register 7 4321 "${line[@]}" --mode "$mode" && winq read holding 7 1 "${line[@]}" --mode "$mode"
    expect_out "windows client -> $name ($mode): write then read back" "7: 4321"
    winq read input 0 3 "${line[@]}" --mode "$mode"
    expect_out "windows client -> $name ($mode): read input registers" "$(printf '0: 2000\n1: 2001\n2: 2002')"
    winq read holding 500 1 "${line[@]}" --mode "$mode" || true
    cp "$work/out" "$work/exception.out"
    if grep -qi 'exception' "$work/out"; then pass "windows client -> $name ($mode): exception reply"; else fail "windows client -> $name ($mode): exception reply" "$work/out"; fi
  fi
  stop "$peer_pid" "$pair_pid"
}
run_server_peer "pymodbus server" rtu "$python" "$py_server" --device "$work/peer" --framer rtu
run_server_peer "pymodbus server" ascii "$python" "$py_server" --device "$work/peer" --framer ascii
run_server_peer "libmodbus server" rtu "$lm_server" --device "$work/peer"

# 3. Our Windows server against the Linux clients.
run_client_peer() {  # name, mode, command...
  local name=$1 mode=$2
  shift 2
  start_pair
  wine "$win_quillon" serve "${line[@]}" --mode "$mode" >"$work/serve.out" 2>&1 &
  local serve_pid=$!
  pids+=("$serve_pid")
  if ! wait_for "grep -q 'Serving address' '$work/serve.out'" 30; then
    fail "linux $name -> windows server ($mode): server did not start" "$work/serve.out"
  else
    timeout 60 "$@" --device "$work/peer" read-hr 0 5 write-hr 6 777 read-hr 6 1 read-coils 0 4 read-hr 500 1 \
      >"$work/client.out" 2>"$work/client.err" || true
    expected=$(printf 'OK 0 100 200 300 400\nOK\nOK 777\nOK 1 0 1 0\nEXC 2')
    if [ "$(cat "$work/client.out")" = "$expected" ]; then
      pass "linux $name -> windows server ($mode)"
    else
      fail "linux $name -> windows server ($mode)" "$work/client.out"
      sed 's/^/    server: /' "$work/serve.out" | tail -20
    fi
  fi
  stop "$serve_pid" "$pair_pid"
}
run_client_peer "pymodbus client" rtu "$python" "$py_client" --framer rtu
run_client_peer "pymodbus client" ascii "$python" "$py_client" --framer ascii
run_client_peer "libmodbus client" rtu "$lm_client"

# 4. Ctrl-C: Wine hands SIGINT to the console control handler; the Windows server closes its
# connection in order and ends.
start_pair
wine "$win_quillon" serve "${line[@]}" >"$work/serve.out" 2>&1 &
serve_pid=$!
pids+=("$serve_pid")
if wait_for "grep -q 'Serving address' '$work/serve.out'" 30; then
  kill -INT "$serve_pid"
  if wait_for "! kill -0 $serve_pid 2>/dev/null" 10 && grep -q 'Disconnected\.' "$work/serve.out"; then
    pass "Ctrl-C ends the windows server in order"
  else
    fail "Ctrl-C ends the windows server in order" "$work/serve.out"
  fi
else
  fail "Ctrl-C: server did not start" "$work/serve.out"
fi
stop "$serve_pid" "$pair_pid"

# 5. A TCP line: socat serves the Linux `quillon sim`'s pseudo-terminal on a loopback port of its
# choosing, as a serial device server would, and our Windows client connects to it.
rm -f "$work/sim-tcp"
"$linux_quillon" sim --link "$work/sim-tcp" --parity none >"$work/sim.out" 2>&1 &
sim_pid=$!
pids+=("$sim_pid")
if wait_for "grep -q 'Serving address' '$work/sim.out'"; then
  # -t0: a connection's socat lets go of the line at once, or it would read the next one's replies.
  socat -d -d -t0 TCP-LISTEN:0,bind=127.0.0.1,reuseaddr,fork "$work/sim-tcp",raw,echo=0 2>"$work/socat-tcp.err" &
  tcp_pid=$!
  pids+=("$tcp_pid")
  if wait_for "grep -q 'listening on' '$work/socat-tcp.err'"; then
    tcp_port=$(sed -n 's/.*listening on .*:\([0-9]*\)$/\1/p' "$work/socat-tcp.err" | head -1)
    winq read holding 0 5 --port "tcp://127.0.0.1:$tcp_port"
    expect_out "windows client -> device server (tcp://) -> linux quillon sim: read holding" "$(printf '0: 0\n1: 100\n2: 200\n3: 300\n4: 400')"
    winq write register 6 4321 --port "tcp://127.0.0.1:$tcp_port" && winq read holding 6 1 --port "tcp://127.0.0.1:$tcp_port"
    expect_out "windows client -> device server (tcp://) -> linux quillon sim: write then read back" "6: 4321"
  else
    fail "device server (tcp://): socat did not listen" "$work/socat-tcp.err"
  fi
  stop "$tcp_pid"
else
  fail "device server (tcp://): sim did not start" "$work/sim.out"
fi
stop "$sim_pid"

# What a pseudo-terminal under Wine cannot show.
skips+=("modem lines (RTS/DTR/DSR, RTS toggling): Wine has none on a pseudo-terminal (error 50)")
skips+=("parity and 7 data bits: Wine does not keep them on a pseudo-terminal")
skips+=("custom baud rates: Wine sets 38400 instead")
skips+=("real-time timing (silent interval, inter-frame gap on the wire): a pseudo-terminal has no line rate")
echo "=== serial tests: $(elapsed "$t0")"
for s in "${skips[@]}"; do echo "SKIPPED $s"; done
echo "=== $passes passed, $failures failed, ${#skips[@]} skipped"
[ "$failures" -eq 0 ]
