#!/bin/bash
# Makes a Debian 13 (trixie) chroot from the archive MIRROR in which the package is
# built, checked and tested: debootstrap's minimal system, what building a Debian
# package takes, lintian, blhc, autopkgtest, clang, the package's build dependencies and what it
# recommends (from CONTROL, debian/control), and a user "builder" who builds.
#
#   chroot.sh DIR MIRROR CONTROL
#
# Leaves DIR/root and DIR/done last; a DIR without done is made anew. Needs root.
set -euo pipefail

. "$(dirname "$(readlink -f "$0")")"/confined.sh

dir=$1 mirror=$2 control=$3
here=$(dirname "$(readlink -f "$0")")
readonly BASE=(build-essential fakeroot lintian blhc autopkgtest clang)

fail() { echo "chroot.sh: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap and chroot)"
[ -f "$dir/done" ] && exit 0

rm -rf "$dir"
mkdir -p "$dir"
root=$dir/root
bind=()
case "$mirror" in file://*) bind=(TRIXIE_BIND="${mirror#file://}") ;; esac
echo "chroot.sh: debootstrap trixie from $mirror" >&2
# In a mount and PID namespace of its own: what it mounts in the chroot and starts
# there goes with it, whatever way it ends.
confined KILL unshare --mount --pid --fork --kill-child --mount-proc -- \
  debootstrap --variant=minbase trixie "$root" "$mirror" > "$dir/debootstrap.log" 2>&1 ||
  { tail -n 30 "$dir/debootstrap.log" >&2; fail "debootstrap failed (log: $dir/debootstrap.log)"; }
echo "deb $mirror trixie main" > "$root/etc/apt/sources.list"
rm -f "$root"/etc/apt/sources.list.d/*
# What debian/control asks for, read by apt from a folder that holds only it.
mkdir -p "$root/tmp/deps/debian"
cp "$control" "$root/tmp/deps/debian/control"
recommends=$(sed -n '/^Recommends:/,/^[A-Z]/p' "$control" | sed -e '1s/^Recommends://' -e '/^[A-Z]/d' |
             tr ',' '\n' | sed -e 's/|.*//' -e 's/(.*)//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u | paste -sd' ')
# shellcheck disable=SC2086
confined KILL env "${bind[@]}" unshare --mount --pid --fork --kill-child -- "$here/in_chroot.sh" "$root" /bin/sh -euc "
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends ${BASE[*]} $recommends
  apt-get build-dep -y -qq --no-install-recommends /tmp/deps
  useradd --create-home --shell /bin/sh --user-group builder
  apt-get clean
  rm -rf /tmp/deps" > "$dir/setup.log" 2>&1 ||
  { tail -n 30 "$dir/setup.log" >&2; fail "installing the build's packages failed (log: $dir/setup.log)"; }
touch "$dir/done"
