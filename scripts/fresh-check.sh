#!/usr/bin/env bash
# Proves that the README's two commands work on a new machine: builds a minimal Debian 12 root
# from this machine's apt sources, copies a clean checkout of the current commit into it and
# runs, in a chroot, the test command in full and the run command with no display; then it
# installs the Debian packages there with apt (libquillon and libquillon-dev first, which must
# not pull Qt in) and runs `quillon --version` and `man -w quillon`.
#
#   scripts/fresh-check.sh           (as root; about 15 minutes on two cores)
#
# The packages are the .deb files in QUILLON_FRESH_DEBS (a folder, as CI's shared build leaves
# them); without it they are first built here with scripts/package.sh into build-package.
# Exit status: 0 when both commands pass and the packages install and work, 1 when the
# project's set-up, build, tests, run command or packages fail in the root, 75 when the root could not be made because the package registry
# could not be reached (not the project's fault). Environment: QUILLON_FRESH_KEEP=1 leaves the
# root (unmounted) for a look afterwards; QUILLON_FRESH_TIMEOUT bounds the commands in the root
# (seconds, default 3600); QUILLON_FRESH_PACKAGES_ONLY=1 skips the test and run commands and
# only installs and tries the packages.
set -euo pipefail
cd "$(dirname "$0")/.."

readonly registry_unreachable=75
suite=bookworm
timeout_s="${QUILLON_FRESH_TIMEOUT:-3600}"
started=$(date +%s)

say() { echo "fresh-check: $*"; }
[ "$(id -u)" -eq 0 ] || { say "must run as root (it builds a root and mounts into it)" >&2; exit 1; }
commit=$(git rev-parse HEAD)

debs_dir=${QUILLON_FRESH_DEBS:-}
if [ -z "$debs_dir" ]; then
  say "building the Debian packages (scripts/package.sh)"
  scripts/package.sh build-package -DQUILLON_BUILD_TESTS=OFF -DQUILLON_BUILD_BENCH=OFF >/dev/null
  debs_dir=build-package/packages
fi
debs=("$debs_dir"/*.deb)
[ -f "${debs[0]}" ] || { say "no .deb files in $debs_dir" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/quillon-fresh-XXXXXX")
root="$work/root"
log="$work/commands.log"

# Ends whatever still runs inside the root, unmounts it and removes it. It removes the folder
# only once nothing is mounted below it: a removal through a bound /dev would wipe the host's.
cleanup() {
  local status=$? pid link
  trap - EXIT INT TERM
  for pid in /proc/[0-9]*; do
    link=$(readlink "$pid/root" 2>/dev/null) || continue
    [[ $link == "$root" || $link == "$root"/* ]] && kill -KILL "${pid#/proc/}" 2>/dev/null || true
  done
  for m in dev sys proc; do
    mountpoint -q "$root/$m" 2>/dev/null && { umount -R "$root/$m" || umount -R -l "$root/$m"; }
  done
  if grep -q " $root/" /proc/self/mountinfo; then
    say "could not unmount everything below $root; left in place" >&2
    status=1
  elif [ "${QUILLON_FRESH_KEEP:-0}" = 1 ]; then
    say "root kept in $root"
  else
    rm -rf --one-file-system "$work"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

unreachable() { say "SKIPPED: $* (the package registry could not be reached; not a fault of the project)" >&2; exit $registry_unreachable; }

if ! command -v mmdebstrap >/dev/null; then
  say "installing mmdebstrap"
  { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends mmdebstrap; } \
    >"$work/mmdebstrap-install.log" 2>&1 || unreachable "mmdebstrap could not be installed"
fi

# This machine's own sources and the apt settings it reaches them with (proxies, validity of a
# snapshot's index): the root fetches from where this machine does.
mirrors=()
[ -s /etc/apt/sources.list ] && mirrors+=(/etc/apt/sources.list)
for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && mirrors+=("$f")
done
aptopts=()
for f in /etc/apt/apt.conf /etc/apt/apt.conf.d/*; do
  [ -f "$f" ] && grep -q '^[[:space:]]*Acquire' "$f" && aptopts+=("--aptopt=$f")
done

say "building a $suite root in $root"
mmdebstrap --quiet --variant=apt --include=ca-certificates "${aptopts[@]}" \
  "$suite" "$root" "${mirrors[@]}" </dev/null >"$work/mmdebstrap.log" 2>&1 \
  || { tail -n 20 "$work/mmdebstrap.log" >&2; unreachable "the root could not be built"; }
cp -L /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true

mount -t proc proc "$root/proc"
for m in sys dev; do
  mount --rbind "/$m" "$root/$m"
  # Unmounting the copy must never unmount the host's own /dev/pts or /sys parts.
  mount --make-rslave "$root/$m"
done

in_root() {
  timeout --kill-after=30 "$timeout_s" chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 \
    TERM=dumb CI="${CI:-}" PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    /bin/bash -c "$1"
}
packages_in_root() { in_root "dpkg-query -W -f='.\n' | wc -l"; }

in_root "apt-get update -qq" >"$work/apt-update.log" 2>&1 \
  || { tail -n 20 "$work/apt-update.log" >&2; unreachable "apt-get update failed in the root"; }
packages_before=$(packages_in_root)

git clone --quiet --no-local . "$root/src/quillon"
git -C "$root/src/quillon" checkout --quiet --detach "$commit"

test_status=0
run_status=0
tests_line=
if [ "${QUILLON_FRESH_PACKAGES_ONLY:-0}" = 1 ]; then
  say "QUILLON_FRESH_PACKAGES_ONLY=1: the test and run commands are skipped"
  tests_line="skipped"
  echo "skipped" >"$log"
  echo "skipped" >"$work/run.log"
else
  say "commit $commit: running scripts/test.sh in the root (log: $log while it runs)"
  in_root "cd /src/quillon && scripts/test.sh" >"$log" 2>&1 || test_status=$?
  tests_line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1 || true)

  say "running scripts/run.sh in the root with no display"
  in_root "cd /src/quillon && unset DISPLAY WAYLAND_DISPLAY && scripts/run.sh" >"$work/run.log" 2>&1 \
    || run_status=$?
fi
packages_after=$(packages_in_root)

# The packages, installed as a user would, with their dependencies from the archive: first the
# core's runtime and development packages alone, which must not pull Qt in (measured only where
# the set-up has not installed Qt already), then all of them.
say "installing ${#debs[@]} packages in the root"
mkdir -p "$root/tmp/quillon-debs"
cp "${debs[@]}" "$root/tmp/quillon-debs/"
deb_status=0
core_qt=
qt_packages="dpkg-query -W -f='\${Package}\n' | grep -E '^(libqt6|qt6)' || true"
qt_before=$(in_root "$qt_packages" | wc -l)
in_root "DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
           /tmp/quillon-debs/libquillon_*.deb /tmp/quillon-debs/libquillon-dev_*.deb" >"$work/debs.log" 2>&1 \
  || deb_status=$?
if [ "$deb_status" -eq 0 ]; then
  if [ "$qt_before" -eq 0 ]; then
    core_qt=$(in_root "$qt_packages")
    if [ -n "$core_qt" ]; then
      echo "libquillon-dev pulled in Qt: $core_qt" >>"$work/debs.log"
      deb_status=1
      core_qt="pulled in $(wc -l <<<"$core_qt") Qt packages"
    else
      core_qt="installed without Qt"
    fi
  else
    core_qt="not measured ($qt_before Qt packages installed by the set-up)"
  fi
fi
[ "$deb_status" -ne 0 ] || in_root "DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends man-db \
           /tmp/quillon-debs/*.deb && quillon --version && man -w quillon" >>"$work/debs.log" 2>&1 \
  || deb_status=$?

echo
echo "=== fresh-root check of $commit"
echo "packages: $packages_before in the bare root, $((packages_after - packages_before)) installed by the set-up"
echo "time: $(( $(date +%s) - started )) s"
echo "scripts/test.sh: exit status $test_status; ${tests_line:-no test summary (see below)}"
echo "scripts/run.sh (no display): exit status $run_status"
echo "Debian packages: exit status $deb_status; $(grep -E '^Quillon [0-9]' "$work/debs.log" || echo 'no version line'); \
$(grep -E '/quillon\.1' "$work/debs.log" || echo 'no manual page'); libquillon-dev ${core_qt:-not installed}"
# The set-up's own verdict when it has one; else the failing tests and the end of the output.
explain() {
  echo "--- $1"
  if grep -E '^setup: ' "$2"; then return; fi
  grep -E '^[[:space:]]*[0-9]+ - .*\((Failed|Timeout|SEGFAULT|Subprocess aborted)|Not Run' "$2" || true
  tail -n 40 "$2"
}
[ "$test_status" -eq 0 ] || explain "scripts/test.sh failed" "$log"
[ "$run_status" -eq 0 ] || explain "scripts/run.sh failed" "$work/run.log"
[ "$deb_status" -eq 0 ] || explain "the packages failed" "$work/debs.log"
[ "$test_status" -eq 0 ] && [ "$run_status" -eq 0 ] && [ "$deb_status" -eq 0 ]
