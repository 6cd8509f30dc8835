#!/bin/bash
# Runs COMMAND in the chroot ROOT, from inside a mount and PID namespace of its own
# (run.sh starts it under unshare): the chroot's /proc, /dev and /sys are mounted
# there only and go with the namespace, and every process the command leaves is
# ended with it. The host's mounts and processes are not touched.
#
#   in_chroot.sh ROOT COMMAND...
#
# TRIXIE_LOWER: a read-only chroot to put ROOT on as an overlay (the upper layer in
# ROOT.upper), so that a run changes nothing in the cached one.
# TRIXIE_BIND: a host folder seen at the same path inside (a file:// archive).
set -euo pipefail

root=$1; shift
[ "$$" -eq 1 ] || { echo "in_chroot.sh: run it as PID 1 of a namespace of its own (unshare)" >&2; exit 1; }
# Nothing mounted here reaches the host's namespace.
mount --make-rprivate /

if [ -n "${TRIXIE_LOWER:-}" ]; then
  mkdir -p "$root" "$root.upper" "$root.work"
  mount -t overlay overlay -o "lowerdir=$TRIXIE_LOWER,upperdir=$root.upper,workdir=$root.work" "$root"
fi
mount -t proc -o nosuid,nodev,noexec proc "$root/proc"
mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$root/sys"
mount -t tmpfs -o nosuid,mode=755,size=64k dev "$root/dev"
for node in null zero full random urandom tty; do
  touch "$root/dev/$node"
  mount --bind "/dev/$node" "$root/dev/$node"
done
mkdir "$root/dev/pts" "$root/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666,mode=620,gid=5 devpts "$root/dev/pts"
ln -s pts/ptmx "$root/dev/ptmx"
mount -t tmpfs -o nosuid,nodev,mode=1777 shm "$root/dev/shm"
ln -s /proc/self/fd "$root/dev/fd"
ln -s /proc/self/fd/0 "$root/dev/stdin"
ln -s /proc/self/fd/1 "$root/dev/stdout"
ln -s /proc/self/fd/2 "$root/dev/stderr"
if [ -n "${TRIXIE_BIND:-}" ]; then
  mkdir -p "$root$TRIXIE_BIND"
  mount --bind -o ro "$TRIXIE_BIND" "$root$TRIXIE_BIND"
fi
# The machine's resolver, for apt inside (the chroot shares the network).
cp -L /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true

env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 TERM=dumb DEBIAN_FRONTEND=noninteractive \
  chroot "$root" "$@"
