#!/usr/bin/env bash
# Builds the Debian packages libquillon, libquillon-qt, libquillon-dev and quillon-tools from a
# shared build installed under /usr, and checks them with lintian (errors fail; warnings are
# shown).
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
if command -v lintian >/dev/null; then
  echo "=== lintian"
  lintian --fail-on error --tag-display-limit 0 "${debs[@]}"
fi
