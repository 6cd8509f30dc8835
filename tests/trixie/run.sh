#!/bin/bash
# The package on the next Debian release: in a Debian 13 (trixie) chroot made by
# debootstrap (cached by content), builds the source and binary packages from a copy
# of the source tree with dpkg-buildpackage as a distribution builds them (its build
# tests included), checks them with lintian and the build log with blhc and for
# compiler warnings (and those of a clang build of the tree), runs the autopkgtest
# against the built package, and the smoke test again as root without CAP_SYS_NICE
# (as in a container). Each step must pass; a line per step says so.
#
#   run.sh SOURCE_DIR WORK_DIR
#
# VLX32_TRIXIE_CACHE   where chroots are kept, by content (default /var/cache/vlx32-trixie)
# VLX32_TRIXIE_MIRROR  the Debian archive (default: the one this machine's apt takes
#                      trixie from, else the one it takes bookworm from)
set -euo pipefail

. "$(dirname "$(readlink -f "$0")")"/confined.sh

source_dir=$(readlink -f "$1")
work=$(readlink -m "$2")
here=$source_dir/tests/trixie
cache=${VLX32_TRIXIE_CACHE:-/var/cache/vlx32-trixie}

fail() {
  echo "trixie: $*" >&2
  exit 1
}

# A user without rights skips it (77, as ctest is told), saying so.
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: needs root: debootstrap and chroot make the chroot"
  exit 77
fi
for tool in debootstrap unshare flock python3; do
  command -v "$tool" > /dev/null || fail "needs $tool (./dev test installs the packages)"
done

if [ -n "${VLX32_TRIXIE_MIRROR:-}" ]; then
  mirror=${VLX32_TRIXIE_MIRROR%/}
else
  mirror=$("$source_dir/tests/vm/machine_mirror.py" trixie 2>/dev/null ||
           "$source_dir/tests/vm/machine_mirror.py" bookworm) ||
    fail "this machine's apt names no Debian archive (set VLX32_TRIXIE_MIRROR)"
fi
# The one line a machine whose archive has no Debian 13 gets.
python3 - "$mirror" <<'PY' || exit 1
import sys, urllib.request
mirror = sys.argv[1]
for name in ("InRelease", "Release"):
    try:
        with urllib.request.urlopen(f"{mirror}/dists/trixie/{name}", timeout=60) as answer:
            if b"Codename: trixie" in answer.read(4096):
                sys.exit(0)
    except Exception:
        pass
print(f"trixie: the archive {mirror} has no Debian 13 (no dists/trixie/Release): the stage cannot run", file=sys.stderr)
sys.exit(1)
PY

rm -rf "$work"
mkdir -p "$work"

# The chroot holds what the build needs: made anew when the scripts, the package's
# relations or the archive change.
key=$( (cat "$here/chroot.sh" "$here/in_chroot.sh" "$source_dir/debian/control"; echo "$mirror") |
       sha256sum | cut -c1-16)
made=$cache/$key
mkdir -p "$cache"
# Made and removed under the lock held alone; used under it shared, so that no other
# run removes the chroot a run stands on.
exec 9> "$cache/lock"
flock -w 1800 9 || fail "another run holds $cache/lock"
if [ ! -f "$made/done" ]; then
  echo "trixie: making the chroot $made (debootstrap and the build's packages: a minute or more)" >&2
  began=$SECONDS
  # One chroot is kept: the one this tree needs.
  find "$cache" -mindepth 1 -maxdepth 1 -type d ! -name "$key" -exec rm -rf {} +
  # A chroot half made is not kept; its logs are, with the run's.
  confined TERM "$here/chroot.sh" "$made" "$mirror" "$source_dir/debian/control" || {
    cp "$made"/*.log "$work/" 2> /dev/null || true
    rm -rf "$made"
    fail "no chroot made (its logs: $work)"
  }
  echo "trixie: made the chroot in $((SECONDS - began)) s" >&2
else
  echo "trixie: the chroot $made (cached)" >&2
fi
flock -s 9

# The tree as a checkout has it, put in the run's own layer over the chroot, as the
# build user's; what the run makes stays there (WORK_DIR/root.upper/build).
builder=$(awk -F: '$1 == "builder" { print $3 ":" $4 }' "$made/root/etc/passwd")
[ -n "$builder" ] || fail "the chroot $made has no user builder"
mkdir -p "$work/root.upper/build/vlx32"
tar -C "$source_dir" --exclude='./build*' --exclude='./.git' --exclude='./obj-*' --exclude='__pycache__' -cf - . |
  tar -C "$work/root.upper/build/vlx32" --same-owner -xf -
chown -R "$builder" "$work/root.upper/build"
# As many jobs as the suite's other builds take beside it.
jobs=$(( $(nproc) < 6 ? $(nproc) : 6 ))
bind=(TRIXIE_LOWER="$made/root")
case "$mirror" in file://*) bind+=(TRIXIE_BIND="${mirror#file://}") ;; esac
confined KILL env "${bind[@]}" unshare --mount --pid --fork --kill-child -- \
  "$here/in_chroot.sh" "$work/root" /build/vlx32/tests/trixie/inside.sh "$jobs" "$work/root.upper/build"
