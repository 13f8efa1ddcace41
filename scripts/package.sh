#!/usr/bin/env bash
# Builds the Debian packages libquillon, libquillon-dev, libquillon-qt, libquillon-qt-dev and
# quillon-tools from a shared build installed under /usr, and checks them with lintian (errors
# fail; warnings are shown) and for the split of the development files: libquillon-dev neither
# depends on Qt nor holds a file of the Qt parts, which libquillon-qt-dev holds.
#   scripts/package.sh [build-dir] [cmake options...]     (default build-package)
# The .deb files land in BUILD-DIR/packages. A build directory that already holds a shared
# build with the tests (as CI's) is reused as it is: only the install paths change.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-package}
shift || true

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_SHARED_LIBS=ON \
  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_DOCDIR=share/doc/libquillon-dev "$@" >/dev/null
cmake --build "$dir"
rm -rf "$dir/packages"
(cd "$dir" && cpack -G DEB >cpack.log) || { cat "$dir/cpack.log" >&2; exit 1; }

debs=("$dir"/packages/*.deb)
for deb in "${debs[@]}"; do
  echo "=== $(basename "$deb")"
  dpkg-deb -f "$deb" Package Version Depends
done

# The core's development package must install on a machine without Qt.
fail() { echo "package.sh: $*" >&2; exit 1; }
dev_deb=$(ls "$dir"/packages/libquillon-dev_*.deb 2>/dev/null) || fail "no libquillon-dev package"
dev_depends=$(dpkg-deb -f "$dev_deb" Depends)
if grep -qi 'qt' <<<"$dev_depends"; then
  fail "libquillon-dev depends on Qt: $dev_depends"
fi
qt_file_pattern='/quillon/(qt|editor)/|quillon_(qt|editor)|quillon-(qt|editor)\.pc|QuillonQtTargets'
if dpkg-deb -c "$dev_deb" | grep -E "$qt_file_pattern"; then
  fail "libquillon-dev holds files of the Qt parts (above)"
fi
qt_dev_deb=$(ls "$dir"/packages/libquillon-qt-dev_*.deb 2>/dev/null || true)
if [ -n "$qt_dev_deb" ]; then
  for wanted in include/quillon/qt/ include/quillon/editor/ libquillon_qt.so libquillon_editor.so \
                pkgconfig/quillon-qt.pc pkgconfig/quillon-editor.pc cmake/Quillon/QuillonQtTargets.cmake; do
    dpkg-deb -c "$qt_dev_deb" | grep -qF "$wanted" || fail "libquillon-qt-dev lacks $wanted"
  done
  echo "=== libquillon-dev: no Qt in its Depends or files; libquillon-qt-dev holds the Qt parts"
else
  echo "=== libquillon-dev: no Qt in its Depends or files (no Qt parts built)"
fi

if command -v lintian >/dev/null; then
  echo "=== lintian"
  lintian --fail-on error --tag-display-limit 0 "${debs[@]}"
fi
