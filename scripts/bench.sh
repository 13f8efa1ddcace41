#!/usr/bin/env bash
# Builds the benchmarks (Release) and runs them all: progress on standard error, the report (a
# Markdown table per part) on standard output. Extra arguments go to quillon_line_bench, e.g.
# --seconds 3 for longer measurements or --pairs 80 for more paired blocks.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
dir=build-bench
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLON_SANITIZE= \
  -DQUILLON_BUILD_TESTS=OFF -DQUILLON_BUILD_GUI=OFF -DQUILLON_BUILD_BENCH=ON >&2
cmake --build "$dir" --target quillon_codec_bench quillon_line_bench quillon_gateway_bench >&2

csv=$(mktemp)
trap 'rm -f "$csv"' EXIT
echo "codec benchmark" >&2
"$dir/bench/quillon_codec_bench" --benchmark_min_time=0.2 \
  --benchmark_out="$csv" --benchmark_out_format=csv >&2
"$dir/bench/quillon_line_bench" --codec-csv "$csv" "$@"
echo "gateway benchmark" >&2
echo
echo "### 6. Modbus TCP gateway, paced 115200 8E1 line, libmodbus RTU server"
echo
echo "| Row | | | |"
echo "|---|---|---|---|"
"$dir/bench/quillon_gateway_bench"
