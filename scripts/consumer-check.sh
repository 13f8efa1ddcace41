#!/usr/bin/env bash
# Uses Quillon as a user of the installed library would: installs a shared build into a
# temporary prefix, builds examples/console out of the tree against it, once through the CMake
# package (find_package) and once through pkg-config, and runs both against `quillon sim`
# (the installed program) on a pseudo-terminal.
#   scripts/consumer-check.sh [build-dir]
# Without a build directory, a shared build of the library and the program is made in
# build-consumer; with one (CI passes its shared build), that build is installed as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD

if [ $# -ge 1 ]; then
  build=$1
else
  build=build-consumer
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_SHARED_LIBS=ON \
    -DQUILLON_BUILD_TESTS=OFF -DQUILLON_BUILD_BENCH=OFF -DQUILLON_BUILD_GUI=OFF >/dev/null
  cmake --build "$build"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quillon-consumer-XXXXXX")
source scripts/sim-line.sh
cleanup() {
  stop_sim
  rm -rf "$work"
}
trap cleanup EXIT
say() { echo "consumer-check: $*"; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
pcdir=$(dirname "$(find "$prefix" -name quillon.pc | head -n 1)")
libdir=$(dirname "$pcdir")
say "installed into $prefix"

# Against the CMake package, as README's snippet has it.
cmake -S "$src/examples/console" -B "$work/with-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/with-cmake" >/dev/null
# Against pkg-config, with nothing but the .pc file to go on.
PKG_CONFIG_PATH=$pcdir cmake -S "$src/examples/console" -B "$work/with-pkg-config" -G Ninja \
  -DQUILLON_CONSOLE_PKGCONFIG=ON >/dev/null
cmake --build "$work/with-pkg-config" >/dev/null
say "built examples/console with find_package and with pkg-config"

# The programs must run on the installed library, not on the build tree's.
export LD_LIBRARY_PATH=$libdir
for variant in with-cmake with-pkg-config; do
  used=$(ldd "$work/$variant/read_registers" | awk '/libquillon\.so/ { print $3 }')
  case $used in
    "$libdir"/*) ;;
    *) say "$variant/read_registers uses '$used', not the installed library" >&2; exit 1 ;;
  esac
done

line=$work/line
start_sim "$prefix/bin/quillon" "$line" || { say "the simulator did not start" >&2; exit 1; }

for variant in with-cmake with-pkg-config; do
  out=$(timeout 30 "$work/$variant/read_registers" "$line") || {
    say "$variant/read_registers failed: $out" >&2
    exit 1
  }
  # The simulator's built-in map: holding registers 0 to 4 hold 0, 100, 200, 300, 400.
  grep -qx '1: 100' <<<"$out" && grep -qx '4: 400' <<<"$out" || {
    say "$variant/read_registers read something else:" >&2
    echo "$out" >&2
    exit 1
  }
  say "$variant/read_registers read the simulator's registers"
done
say "passed"
