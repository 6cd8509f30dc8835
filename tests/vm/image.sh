#!/bin/bash
# Makes a Debian 12 machine image from Debian's archive: systemd as PID 1 on cgroup v2,
# logind, sudo, an unprivileged user "tester" who may use sudo without a password,
# Xvfb, and the packages named on the command line (what the package under test
# needs: the guest has no network). The image runs the check on its second disk at
# boot (vlx32-vm-check.service) and powers off.
#
#   image.sh DIR [PACKAGE...]
#
# Leaves DIR/root.img (ext4, the whole root), DIR/vmlinuz and DIR/initrd.img, and
# DIR/done last; a DIR without done is made anew. Needs root (debootstrap, chroot).
set -euo pipefail

. "$(dirname "$(readlink -f "$0")")"/../trixie/confined.sh

dir=$1; shift
# The archive this machine's apt already takes bookworm from, unless told otherwise.
MIRROR=${VLX32_VM_MIRROR:-$("$(dirname "$0")/machine_mirror.py" bookworm)} || exit 1
readonly MIRROR
# The machine a user has, less what the check does not need: the kernel, systemd,
# logind with its PAM module, the session bus for users (and dbus-launch, with which
# a program autolaunches one on an X display), sudo, and an X server; and what the
# suite's stand-in for the user manager needs, for runs of the suite's rows there.
readonly BASE=(linux-image-amd64 initramfs-tools systemd systemd-sysv udev dbus dbus-user-session
               libpam-systemd sudo procps xvfb xauth dbus-x11 python3-dbus python3-gi)

fail() { echo "image.sh: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap and chroot)"
[ -f "$dir/done" ] && exit 0

rm -rf "$dir"
mkdir -p "$dir"
root=$dir/root
packages=$(printf '%s\n' "${BASE[@]}" "$@" | sort -u | paste -sd, -)
echo "image.sh: debootstrap bookworm from $MIRROR with $packages" >&2
# In a mount and PID namespace of its own, as the Debian 13 chroot's: the /proc and
# /sys it mounts in the root and what it starts there go with it, whatever way it
# ends, and leave no mount below the cache's folder that the next run's rm -rf crosses.
confined KILL unshare --mount --pid --fork --kill-child --mount-proc -- \
  debootstrap --variant=minbase --include="$packages" bookworm "$root" "$MIRROR" > "$dir/debootstrap.log" 2>&1 ||
  { tail -n 30 "$dir/debootstrap.log" >&2; fail "debootstrap failed (log: $dir/debootstrap.log)"; }

echo vlx32-vm > "$root/etc/hostname"
echo "127.0.1.1 vlx32-vm" >> "$root/etc/hosts"
echo "/dev/vda / ext4 rw,errors=remount-ro 0 1" > "$root/etc/fstab"
# Every boot starts from this image (qemu -snapshot): without a machine id each would
# be a first boot.
tr -d '-' < /proc/sys/kernel/random/uuid > "$root/etc/machine-id"
chroot "$root" useradd --create-home --shell /bin/bash --uid 1000 --user-group tester
echo "tester ALL=(ALL:ALL) NOPASSWD: ALL" > "$root/etc/sudoers.d/tester"
chmod 440 "$root/etc/sudoers.d/tester"
mkdir -p "$root/mnt/check"
cat > "$root/etc/systemd/system/vlx32-vm-check.service" <<'UNIT'
[Unit]
Description=vlx32 checks from the second disk
After=multi-user.target systemd-logind.service
ConditionPathExists=/dev/vdb

[Service]
Type=oneshot
ExecStart=/bin/sh -c 'mount -o ro /dev/vdb /mnt/check && exec /mnt/check/guest.sh'
StandardOutput=journal+console
SuccessAction=poweroff-force
FailureAction=poweroff-force
TimeoutStartSec=infinity

[Install]
WantedBy=multi-user.target
UNIT
ln -s /etc/systemd/system/vlx32-vm-check.service "$root/etc/systemd/system/multi-user.target.wants/"
# Nothing else runs at boot that the check does not need.
for unit in apt-daily.timer apt-daily-upgrade.timer e2scrub_all.timer e2scrub_reap.service fstrim.timer \
            man-db.timer dpkg-db-backup.timer getty@tty1.service serial-getty@ttyS0.service; do
  ln -sf /dev/null "$root/etc/systemd/system/$unit"
done
chroot "$root" apt-get clean

kernel=$(ls "$root"/boot/vmlinuz-* | sort -V | tail -n 1)
initrd=$(ls "$root"/boot/initrd.img-* | sort -V | tail -n 1)
[ -f "$kernel" ] && [ -f "$initrd" ] || fail "the image has no kernel or initrd in /boot"
cp "$kernel" "$dir/vmlinuz"
cp "$initrd" "$dir/initrd.img"
# An ext4 file system made from the folder: no loop device, no mount.
mkfs.ext4 -q -F -L vlx32-vm -d "$root" "$dir/root.img" 4G
rm -rf "$root"
touch "$dir/done"
