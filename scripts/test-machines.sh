#!/usr/bin/env bash
# Other machines: cross-builds the core, `quillon` and their unit and line tests for i386,
# arm64 and s390x (big-endian) with Debian's cross compilers, linked statically, and runs them:
# the i386 programs on this x86-64 kernel itself, the others under qemu-user. Then `quillon`
# of each machine reads from its own simulator over a pseudo-terminal. Tests that need a
# terminal request qemu-user does not translate skip and say so; the summary counts them:
#   === s390x: 373 passed, 5 skipped
# The peers (libmodbus, pymodbus, mbpoll), the program's black-box tests, the Qt parts and the
# benchmarks stay with the native stages, which prove them already.
#
#   scripts/test-machines.sh [machine...]     (default: i386 arm64 s390x)
#
# Environment: QUILLON_MACHINES_JOBS (build and test jobs, default 2), QUILLON_MACHINES_BUILD
# (prefix of the build folders, default build-machine-: build-machine-s390x, ...).
set -euo pipefail
cd "$(dirname "$0")/.."

machines=("$@")
[ ${#machines[@]} -gt 0 ] || machines=(i386 arm64 s390x)
jobs=${QUILLON_MACHINES_JOBS:-2}
prefix=${QUILLON_MACHINES_BUILD:-build-machine-}

# --- set-up ---------------------------------------------------------------------------------
# g++-multilib would do for i386, but Debian lets it not stand beside the other cross
# compilers: the i386 one is a cross compiler too.
packages=(
  cmake ninja-build libcli11-dev googletest qemu-user
  g++-i686-linux-gnu g++-aarch64-linux-gnu g++-s390x-linux-gnu
)
scripts/install-missing.sh "${packages[@]}"
[ -f /usr/src/googletest/CMakeLists.txt ] || { echo "test-machines: /usr/src/googletest is missing (package googletest)" >&2; exit 1; }

stamp() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(stamp)" 'BEGIN { printf "%.1f s", b - a }'; }

work=$(mktemp -d /tmp/quillon-machines.XXXXXX)
pids=()  # every background process started here
cleanup() {
  local status=$?
  set +e
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits up to 20 s for the command in $1 to succeed (the emulator starts programs slowly).
wait_for() {
  local tries=400
  while ! eval "$1"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.05
  done
}

# `quillon` of the machine reads holding registers from the same machine's simulator: every
# word crosses the codec twice, written by one and read by the other.
program_check() {  # build folder, emulator (empty: none)
  local quillon=$1/tools/quillon emulator=$2 run=() link="$work/sim-line" sim_pid
  [ -n "$emulator" ] && run=("$emulator")
  rm -f "$link"
  "${run[@]}" "$quillon" sim --link "$link" --parity none >"$work/sim.out" 2>&1 &
  sim_pid=$!
  pids+=("$sim_pid")
  if ! wait_for "grep -q 'Serving address' '$work/sim.out'"; then
    echo "FAIL quillon sim did not start"; sed 's/^/    /' "$work/sim.out"
    return 1
  fi
  local status=0
  timeout 60 "${run[@]}" "$quillon" read holding 0 5 --port "$link" --parity none >"$work/read.out" 2>&1 || status=$?
  kill "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  if [ "$status" -eq 0 ] && [ "$(cat "$work/read.out")" = "$(printf '0: 0\n1: 100\n2: 200\n3: 300\n4: 400')" ]; then
    echo "PASS quillon read holding against quillon sim"
  else
    echo "FAIL quillon read holding against quillon sim (status $status)"; sed 's/^/    /' "$work/read.out"
    return 1
  fi
}

summaries=()
failed=0
for machine in "${machines[@]}"; do
  case $machine in
    i386) toolchain=i686 emulator="" ;;
    arm64) toolchain=aarch64 emulator=qemu-aarch64 ;;
    s390x) toolchain=s390x emulator=qemu-s390x ;;
    *) echo "test-machines: unknown machine '$machine' (i386, arm64, s390x)" >&2; exit 2 ;;
  esac
  dir=$prefix$machine
  t0=$(stamp)
  echo "=== $machine build ($dir)"
  # Optimised as the native build is, without its debug information: static programs link faster.
  cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="cmake/toolchain-$toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DQUILLON_BUILD_GUI=OFF -DQUILLON_BUILD_BENCH=OFF -DQUILLON_BUILD_EXAMPLES=OFF -DQUILLON_BUILD_GATEWAY=OFF \
    -DQUILLON_INSTALL=OFF >/dev/null
  ninja -C "$dir" -j"$jobs" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
  echo "=== $machine build: $(elapsed "$t0")"

  t0=$(stamp)
  echo "=== $machine tests"
  status=0
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 300 >"$work/ctest.out" 2>&1 || status=$?
  # The tests that did not pass (with their output when one failed), and ctest's own summary.
  if [ "$status" -eq 0 ]; then
    grep -E '^ *[0-9]+/[0-9]+ Test .*\*\*\*|tests passed' "$work/ctest.out" || true
  else
    grep -vE '^ *Start +[0-9]+:|Passed +[0-9.]+ sec$' "$work/ctest.out" || true
  fi
  passed=$(grep -cE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$' "$work/ctest.out" || true)
  skipped=$(grep -cE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*\*\*\*Skipped' "$work/ctest.out" || true)
  tests_failed=$(grep -cE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*(\*\*\*Failed|\*\*\*Timeout|\*\*\*Exception|Not Run)' "$work/ctest.out" || true)
  # Why each skipped: the reason the test printed.
  if [ "$skipped" -gt 0 ]; then
    grep -hA1 ': Skipped$' "$dir/Testing/Temporary/LastTest.log" | grep -vE ': Skipped$|^--$' | sort | uniq -c |
      awk '{ n = $1; sub(/^ *[0-9]+ /, ""); printf "SKIPPED %s: %d test%s\n", $0, n, (n > 1 ? "s" : "") }'
  fi
  if program_check "$dir" "$emulator"; then passed=$((passed + 1)); else tests_failed=$((tests_failed + 1)); fi
  [ "$status" -eq 0 ] || [ "$tests_failed" -gt 0 ] || tests_failed=1  # ctest failed in a way not counted above
  echo "=== $machine tests: $(elapsed "$t0")"
  line="=== $machine: $passed passed, $skipped skipped"
  [ "$tests_failed" -eq 0 ] || { line+=", $tests_failed failed"; failed=1; }
  summaries+=("$line")
done
printf '%s\n' "${summaries[@]}"
[ "$failed" -eq 0 ]
