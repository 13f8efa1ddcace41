#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer + UndefinedBehaviorSanitizer) into
# build-fuzz/ and runs each for SECONDS (default 30) on a copy of its seed corpus.
#
#   fuzz/run.sh [SECONDS] [TARGET...]
#
# Environment: QUILLON_FUZZ_BUILD_DIR (default build-fuzz), QUILLON_FUZZ_PARALLEL (targets run at
# once, default 1), QUILLON_FUZZ_KEEP_CORPUS=1 keeps the grown corpora under the build directory.
# A failing input is left in <build dir>/artifacts/<target>/ and the script exits with status 1.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-30}"
[[ $# -gt 0 ]] && shift
all_targets=(fuzz_codec fuzz_client_completion fuzz_server fuzz_file_records fuzz_line fuzz_tcp_framing)
targets=("$@")
[[ ${#targets[@]} -eq 0 ]] && targets=("${all_targets[@]}")
build="${QUILLON_FUZZ_BUILD_DIR:-build-fuzz}"
parallel="${QUILLON_FUZZ_PARALLEL:-1}"

for t in "${targets[@]}"; do
  [[ " ${all_targets[*]} " == *" $t "* ]] || { echo "unknown fuzz target: $t" >&2; exit 2; }
done

CC=clang CXX=clang++ cmake -S fuzz -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target "${targets[@]}"

# Per target: longest input and the time one input may take.
options_for() {
  case "$1" in
    fuzz_codec) echo "-max_len=4200 -timeout=10" ;;
    fuzz_client_completion) echo "-max_len=1200 -timeout=10" ;;
    fuzz_server) echo "-max_len=700 -timeout=10" ;;
    fuzz_file_records) echo "-max_len=1200 -timeout=10" ;;
    fuzz_line) echo "-max_len=2048 -timeout=120" ;;
    fuzz_tcp_framing) echo "-max_len=2048 -timeout=10" ;;
  esac
}

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$build/logs"

run_one() {
  local t="$1"
  local corpus="$work/$t"
  local artifacts="$build/artifacts/$t"
  mkdir -p "$corpus" "$artifacts"
  # The tree's seeds are only read: the run grows a copy.
  if [[ -d "fuzz/corpus/$t" ]]; then cp -R "fuzz/corpus/$t/." "$corpus/"; fi
  local log="$build/logs/$t.log"
  local status=0
  # shellcheck disable=SC2046
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    "$build/$t" $(options_for "$t") -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "$corpus" >"$log" 2>&1 || status=$?
  if [[ "${QUILLON_FUZZ_KEEP_CORPUS:-0}" == 1 ]]; then
    rm -rf "$build/corpus/$t" && mkdir -p "$build/corpus" && cp -R "$corpus" "$build/corpus/$t"
  fi
  local runs
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  if [[ $status -ne 0 ]]; then
    echo "=== $t: FAILED after ${runs:-?} inputs (log: $log, input: $artifacts/)"
    tail -n 60 "$log"
    return 1
  fi
  echo "=== $t: ${runs:-?} inputs in ${seconds}s, nothing found"
}

failed=0
pids=()
names=()
for t in "${targets[@]}"; do
  if [[ "$parallel" -le 1 ]]; then
    run_one "$t" || failed=1
    continue
  fi
  run_one "$t" &
  pids+=($!)
  names+=("$t")
  if [[ ${#pids[@]} -ge "$parallel" ]]; then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
    names=("${names[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
exit "$failed"
