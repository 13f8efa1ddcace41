#!/usr/bin/env bash
# Uses Quillon as a user of the installed library would: installs a shared build into a
# temporary prefix, builds examples/console out of the tree against it, once through the CMake
# package (find_package) and once through pkg-config, and runs both against `quillon sim`
# (the installed program) on a pseudo-terminal. Then the two ways of using the core without
# anything else:
# - core-only: the files of libquillon and libquillon-dev alone (the lib and dev install
#   components) in a prefix of their own, and a consumer that finds them with Qt hidden from
#   CMake and nothing but that prefix to search; asking for the qt or editor component there
#   must report it as not found, not fail;
# - subproject: a parent project that takes the source tree with add_subdirectory; it must
#   define the core's targets only (no test, GUI, benchmark or tools target, no test), look
#   for none of their packages, and leave the parent's own target's flags alone (no -Wall).
# Both of those programs read the simulator too.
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

# The core alone, as libquillon-dev installs it, with Qt out of CMake's sight.
core_prefix=$work/core-prefix
for component in lib dev; do
  cmake --install "$build" --prefix "$core_prefix" --component "$component" >>"$work/install.log"
done
if find "$core_prefix" \( -path '*/quillon/qt' -o -path '*/quillon/editor' -o -name 'quillon-qt*.pc' \
       -o -name 'quillon-editor*.pc' -o -name 'QuillonQtTargets*' -o -name 'libquillon_qt*' \) | grep .; then
  say "the core's install components hold files of the Qt parts (above)" >&2
  exit 1
fi
hidden_qt=(-DCMAKE_PREFIX_PATH="$core_prefix" -DCMAKE_DISABLE_FIND_PACKAGE_Qt6=ON
           -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
           -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF)
cmake -S "$src/examples/console" -B "$work/core-only" -G Ninja "${hidden_qt[@]}" >"$work/core-only.log" 2>&1 \
  || { cat "$work/core-only.log" >&2; say "the core alone did not configure with Qt hidden" >&2; exit 1; }
cmake --build "$work/core-only" >/dev/null
if grep -E '^Qt6[A-Za-z]*_DIR:' "$work/core-only/CMakeCache.txt" | grep -v NOTFOUND; then
  say "the core-only consumer found Qt (above)" >&2
  exit 1
fi
# Asking for the Qt components of a core-only install: not found, said, and no error.
mkdir -p "$work/ask-qt"
cat >"$work/ask-qt/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(ask_qt LANGUAGES CXX)
find_package(Quillon 0.1 COMPONENTS qt editor)
if(Quillon_FOUND OR Quillon_qt_FOUND OR Quillon_editor_FOUND OR TARGET Quillon::qt)
  message(FATAL_ERROR "the qt and editor components were reported as found")
endif()
find_package(Quillon 0.1 REQUIRED OPTIONAL_COMPONENTS qt)
if(NOT TARGET Quillon::quillon OR Quillon_qt_FOUND)
  message(FATAL_ERROR "the core was not found beside a missing optional component")
endif()
CMAKE
cmake -S "$work/ask-qt" -B "$work/ask-qt/build" -G Ninja "${hidden_qt[@]}" >"$work/ask-qt.log" 2>&1 \
  || { cat "$work/ask-qt.log" >&2; say "asking a core-only install for the qt component failed" >&2; exit 1; }
tr -s " \n" "  " <"$work/ask-qt.log" | grep -q "components are not installed (Debian: libquillon-qt-dev)" \
  || { cat "$work/ask-qt.log" >&2; say "the missing qt component was not named" >&2; exit 1; }
say "core-only install: configured and built with Qt hidden; the qt component reported missing"

# With the Qt parts installed too, the components are found (Qt visible as usual).
if [ -f "$(dirname "$(find "$prefix" -name QuillonConfig.cmake | head -n 1)")/QuillonQtTargets.cmake" ]; then
  mkdir -p "$work/with-qt"
  cat >"$work/with-qt/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(with_qt LANGUAGES CXX)
find_package(Quillon 0.1 REQUIRED COMPONENTS qt editor)
if(NOT TARGET Quillon::qt OR NOT TARGET Quillon::editor)
  message(FATAL_ERROR "Quillon::qt or Quillon::editor is missing")
endif()
CMAKE
  cmake -S "$work/with-qt" -B "$work/with-qt/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    >"$work/with-qt.log" 2>&1 || { cat "$work/with-qt.log" >&2; say "the qt and editor components were not found" >&2; exit 1; }
  say "full install: the qt and editor components found"
fi

# The source tree as a subproject of a parent that links the core into its own program.
parent=$work/parent
mkdir -p "$parent"
cp "$src/examples/console/read_registers.cpp" "$parent/app.cpp"
cat >"$parent/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(parent LANGUAGES CXX)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
add_subdirectory(${QUILLON_SOURCE_DIR} quillon)
add_executable(parent_app app.cpp)
target_link_libraries(parent_app PRIVATE Quillon::quillon)

# Every target and test that the subproject defined, in every folder of it.
set(pending ${QUILLON_SOURCE_DIR})
set(defined "")
set(tests "")
while(pending)
  list(POP_FRONT pending dir)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(dir_tests DIRECTORY ${dir} PROPERTY TESTS)
  list(APPEND pending ${subdirs})
  list(APPEND defined ${targets})
  list(APPEND tests ${dir_tests})
endwhile()
message(STATUS "subproject targets: ${defined}")
foreach(target IN LISTS defined)
  if(NOT target MATCHES "^quillon(_(protocol|line|runtime|engine|components|static|internal|warnings|sanitizers))?$")
    message(FATAL_ERROR "the subproject defined ${target}, which is not the core's")
  endif()
endforeach()
if(tests)
  message(FATAL_ERROR "the subproject defined tests: ${tests}")
endif()
CMAKE
cmake -S "$parent" -B "$parent/build" -G Ninja -DQUILLON_SOURCE_DIR="$src" >"$work/parent.log" 2>&1 \
  || { cat "$work/parent.log" >&2; say "the parent project did not configure" >&2; exit 1; }
cmake --build "$parent/build" >/dev/null
# Nothing but the core was looked for.
if grep -E '^(Qt6|CLI11|GTest|benchmark)_DIR:' "$parent/build/CMakeCache.txt" | grep -v NOTFOUND; then
  say "the subproject looked for packages of its tests, tools or GUI (above)" >&2
  exit 1
fi
app_flags=$(/usr/bin/python3 -c '
import json, sys
for e in json.load(open(sys.argv[1])):
    if e["file"].endswith("/app.cpp"):
        print(e["command"])' "$parent/build/compile_commands.json")
[ -n "$app_flags" ] || { say "no compile command for the parent's program" >&2; exit 1; }
case " $app_flags " in
  *" -Wall "*|*" -Wextra "*|*"-fsanitize="*) say "the subproject's flags reach the parent's program: $app_flags" >&2; exit 1 ;;
esac
say "subproject: core targets only ($(grep -o 'subproject targets: .*' "$work/parent.log" | cut -d' ' -f3- | tr ';' ' ' | wc -w)), no tests, the parent's flags its own"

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

programs=(with-cmake/read_registers with-pkg-config/read_registers core-only/read_registers parent/build/parent_app)
for program in "${programs[@]}"; do
  out=$(timeout 30 "$work/$program" "$line") || {
    say "$program failed: $out" >&2
    exit 1
  }
  # The simulator's built-in map: holding registers 0 to 4 hold 0, 100, 200, 300, 400.
  grep -qx '1: 100' <<<"$out" && grep -qx '4: 400' <<<"$out" || {
    say "$program read something else:" >&2
    echo "$out" >&2
    exit 1
  }
  say "$program read the simulator's registers"
done
say "passed"
