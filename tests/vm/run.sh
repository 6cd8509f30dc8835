#!/bin/bash
# The package on a machine as users have it: builds the Debian package from a copy of
# the source tree, makes (or takes from the cache) a Debian 12 image with what the
# package needs, boots it with qemu (KVM where a probe shows it works, else TCG) and
# checks the rows tests/vm/guest.sh prints on the machine's second serial port.
#
#   run.sh SOURCE_DIR WORK_DIR
#
# VLX32_VM_CACHE   where images are kept, by content (default /var/cache/vlx32-vm)
# VLX32_VM_ACCEL   kvm or tcg, instead of the probe
# VLX32_VM_DEB     a built vlx32 .deb to use instead of building one
# VLX32_VM_MIRROR  the Debian archive (default: the one this machine's apt takes bookworm from)
# VLX32_VM_ROWS    the rows to run (names, as guest.sh has them), instead of all
# VLX32_VM_SUITE   a command run in the guest as root after the rows (a row "suite"),
#                  with SOURCE_DIR (and a build folder in it) there at the same path,
#                  read-only: to run rows of the suite on this machine kind, e.g.
#                  VLX32_VM_SUITE="$PWD/build/tests/scope_tests --gtest_filter=*StandIn*"
set -euo pipefail

source_dir=$(readlink -f "$1")
work=$(readlink -m "$2")
here=$source_dir/tests/vm
cache=${VLX32_VM_CACHE:-/var/cache/vlx32-vm}
# Emulated, the machine boots in about 40 s and runs the rows in a few minutes.
readonly BOOT_BOUND=${VLX32_VM_BOUND:-900}
# The rows guest.sh runs, each of which must say ok.
rows=(machine package_installs session_and_user_manager idle_scope normal_scope high_scope
               real_time_scope no_class_scope command_form_idle_scope quick_program_leaves_nothing
               refused_start_leaves_nothing timed_out_start_leaves_nothing parallel_starts_leave_nothing sudo_high
               sudo_keeping_the_environment_high pkexec_like_high sudo_on_a_terminal_program_outlives_it
               outside_session_start_leaves_nothing session_group_layouts
               quick_programs_say_nothing_of_their_group)

fail() {
  echo "vm: $*" >&2
  exit 1
}

# A user without rights skips it (77, as ctest is told), saying so.
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: needs root: debootstrap and chroot make the image"
  exit 77
fi
for tool in qemu-system-x86_64 debootstrap dpkg-buildpackage mkfs.ext4 flock; do
  command -v "$tool" > /dev/null || fail "needs $tool (./dev test installs the packages)"
done
rm -rf "$work"
mkdir -p "$work"

# The package, built as a distribution builds it.
if [ -n "${VLX32_VM_DEB:-}" ]; then
  deb=$VLX32_VM_DEB
else
  echo "vm: building the package" >&2
  mkdir -p "$work/package/vlx32"
  tar -C "$source_dir" --exclude='./build*' --exclude='./.git' --exclude='./obj-*' -cf - . |
    tar -C "$work/package/vlx32" -xf -
  (cd "$work/package/vlx32" &&
   DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" dpkg-buildpackage -us -uc -b > "$work/package.log" 2>&1) ||
    { tail -n 30 "$work/package.log" >&2; fail "dpkg-buildpackage failed (log: $work/package.log)"; }
  deb=$(ls "$work"/package/vlx32_*.deb)
fi
[ -f "$deb" ] || fail "no package at $deb"

# A name debootstrap can fetch: a virtual package (qt6-base-abi) becomes the installed
# package that provides it, as the package was built against it here.
real_package() {
  local provider
  if ! dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "ok installed"; then
    provider=$(dpkg-query -W -f='${Package} ${Provides}\n' 2>/dev/null |
               awk -v name="$1" '{ for (i = 2; i <= NF; i++) { p = $i; sub(/,$/, "", p); if (p == name) { print $1; exit } } }')
    [ -n "$provider" ] && { echo "$provider"; return; }
  fi
  echo "$1"
}
# What the package needs and recommends goes into the image: the guest has no network.
needs=$(for field in Depends Recommends; do dpkg-deb -f "$deb" "$field"; done |
        tr ',' '\n' | sed -e 's/|.*//' -e 's/(.*)//' -e 's/:any//' -e 's/[[:space:]]//g' | grep -v '^$' |
        while read -r name; do real_package "$name"; done | sort -u)
key=$( (cat "$here/image.sh"; echo "$needs") | sha256sum | cut -c1-16)
image=$cache/$key
mkdir -p "$cache"
# Made and removed under the lock held alone; booted under it shared, so that no other
# run removes the image a machine runs on.
exec 9> "$cache/lock"
flock -w 1800 9 || fail "another run holds $cache/lock"
if [ ! -f "$image/done" ]; then
  echo "vm: making the image $image (debootstrap: a few minutes)" >&2
  # One image is kept: the one this tree needs.
  find "$cache" -mindepth 1 -maxdepth 1 -type d ! -name "$key" -exec rm -rf {} +
  # shellcheck disable=SC2086
  "$here/image.sh" "$image" $needs
fi
flock -s 9

# The check disk: the rows, the programs they start, and the package.
mkdir -p "$work/check"
cp -r "$here/guest.sh" "$here/bin" "$work/check/"
cp "$deb" "$work/check/"
if [ -n "${VLX32_VM_ROWS:-}" ]; then
  read -r -a rows <<< "$VLX32_VM_ROWS"
  printf '%s\n' "${rows[@]}" > "$work/check/only"
fi
share=()
if [ -n "${VLX32_VM_SUITE:-}" ]; then
  printf '%s\n' "$source_dir" "$VLX32_VM_SUITE" > "$work/check/suite"
  share=(-virtfs "local,path=$source_dir,mount_tag=tree,security_model=none,readonly=on")
  rows+=(suite)
  [ ! -f "$work/check/only" ] || echo suite >> "$work/check/only"
fi
mkfs.ext4 -q -F -d "$work/check" "$work/check.img" 64M

# KVM only where a kernel gets through its boot under it: on some hosts /dev/kvm is
# there and a guest kernel hangs in its decompressor.
kvm_works() {
  [ -r /dev/kvm ] && [ -w /dev/kvm ] || return 1
  timeout 15 qemu-system-x86_64 -accel kvm -m 256 -display none -nic none -no-reboot \
    -serial file:"$work/kvm-probe.log" -kernel "$image/vmlinuz" -append "console=ttyS0 panic=-1" \
    > /dev/null 2>&1 || true
  grep -q "Kernel panic\|VFS: Unable to mount root" "$work/kvm-probe.log" 2> /dev/null
}
accel=${VLX32_VM_ACCEL:-}
if [ -z "$accel" ]; then
  if kvm_works; then accel=kvm; else accel=tcg; fi
fi
cpu=max
[ "$accel" = kvm ] && cpu=host
echo "vm: booting with $accel" >&2

# The root image stays as made (-snapshot); the console on the first serial port, the
# rows on the second.
status=0
timeout --kill-after=10 "$BOOT_BOUND" qemu-system-x86_64 -accel "$accel" -cpu "$cpu" -smp 4 -m 2048 \
  -display none -nic none -no-reboot -snapshot \
  -kernel "$image/vmlinuz" -initrd "$image/initrd.img" \
  -append "root=/dev/vda rw console=ttyS0 systemd.unified_cgroup_hierarchy=1 fsck.mode=skip panic=-1" \
  -drive file="$image/root.img",format=raw,if=virtio \
  -drive file="$work/check.img",format=raw,if=virtio,readonly=on "${share[@]}" \
  -serial file:"$work/console.log" -serial file:"$work/rows.log" > "$work/qemu.log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  cat "$work/qemu.log" >&2
  [ "$status" -eq 124 ] && echo "vm: the machine did not power off within $BOOT_BOUND s" >&2
  [ -s "$work/console.log" ] || fail "qemu ($accel) could not run the machine: exit $status"
fi

tr -d '\r' < "$work/rows.log" > "$work/rows.txt"
sed -n 's/^vm-say /  /p; s/^vm-row //p' "$work/rows.txt"
passed=0 failed=0
for row in "${rows[@]}"; do
  if grep -qx "vm-row ok $row" "$work/rows.txt"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    grep -q "^vm-row fail $row:" "$work/rows.txt" || echo "$row: no answer" >&2
  fi
done
grep -qx "vm-done" "$work/rows.txt" || { failed=$((failed + 1)); echo "the checks did not finish" >&2; }
echo "vm: $passed passed, $failed failed (console: $work/console.log)"
if [ "$failed" -ne 0 ]; then
  tail -n 40 "$work/console.log" >&2
  exit 1
fi
