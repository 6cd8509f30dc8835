#!/bin/bash
# Runs as root inside the Debian 13 chroot (run.sh puts it there) on the tree in
# /build/vlx32: the packages built as the user builder, lintian, the autopkgtest, and
# the smoke test as root without CAP_SYS_NICE. One line per step; any failure fails.
#
#   inside.sh JOBS SHOWN_AS
#
# SHOWN_AS: where the host sees this /build, for the logs' paths.
set -uo pipefail

jobs=$1 shown=$2
out=/build
tree=$out/vlx32
failed=0
as_builder() { setpriv --reuid=builder --regid=builder --init-groups -- env HOME=/home/builder "$@"; }
step() {
  local name=$1 log=$2
  shift 2
  local began=$SECONDS
  if "$@" > "$log" 2>&1; then
    echo "trixie: $name: ok ($((SECONDS - began)) s)"
  else
    echo "trixie: $name: FAILED after $((SECONDS - began)) s (log: $shown${log#"$out"})"
    tail -n 40 "$log"
    failed=1
  fi
}

echo "trixie: $(. /etc/os-release; echo "$PRETTY_NAME"); $(dpkg-query -W -f='${Package} ${Version}, ' g++ cmake qt6-base-dev lintian autopkgtest util-linux | sed 's/, $//')"

# The upstream tarball is the tree without debian/; the source package is built
# beside the binary ones.
upstream=$(dpkg-parsechangelog -l "$tree/debian/changelog" -S Version | sed 's/-[^-]*$//')
as_builder tar -C "$out" --exclude=vlx32/debian --transform "s,^vlx32,vlx32-$upstream," \
  -czf "$out/vlx32_$upstream.orig.tar.gz" vlx32
build() {
  cd "$tree" && as_builder env DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -us -uc || return
  # The build's tests ran, and all passed.
  grep -q -E '^[0-9]+% tests passed, 0 tests failed out of [1-9]' "$out/build.log"
}
step "dpkg-buildpackage (source and binary, dh_auto_test)" "$out/build.log" build
grep -E '% tests passed' "$out/build.log" | sed 's/^/  /'
[ "$failed" -eq 0 ] || exit 1
# The compilers warn of nothing: g++ in the package build, clang in one of the tree
# with its tests.
no_warnings() { ! grep -E ':[0-9]+:[0-9]+: warning: ' "$@"; }
step "no g++ warning in the package build" "$out/gcc-warnings.log" no_warnings "$out/build.log"
clang_build() {
  as_builder env CC=clang CXX=clang++ cmake -S "$tree" -B "$out/clang" -G Ninja -DBUILD_TESTING=ON > /dev/null &&
    as_builder cmake --build "$out/clang" --parallel "$jobs" > "$out/clang.log" 2>&1 || { tail -n 30 "$out/clang.log"; return 1; }
  no_warnings "$out/clang.log" || return
  rm -rf "$out/clang"  # 400 MB, of no use once built
}
step "no clang warning in a build of the tree" "$out/clang-warnings.log" clang_build
changes=$(ls "$out"/vlx32_*.changes)
deb=$(ls "$out"/vlx32_*.deb)

# No tag at all, pedantic and experimental ones included.
lint() {
  as_builder lintian --pedantic -I -E --tag-display-limit 0 "$changes" > "$out/lintian.tags" || return
  ! grep -E '^[EWIPXC]: ' "$out/lintian.tags"
}
step "lintian --pedantic -I -E" "$out/lintian.log" lint
# The build log shows every flag dpkg-buildflags gives reaching the compiler and linker.
step "blhc --all on the build log" "$out/blhc.log" as_builder blhc --all "$out/build.log"

# autopkgtest's null server: the chroot is the testbed; it installs the package with
# apt and runs debian/tests as root, as on a Debian machine.
step "autopkgtest (null)" "$out/autopkgtest.log" \
  autopkgtest --output-dir "$out/autopkgtest" -B "$deb" "$tree/" -- null

# Root without CAP_SYS_NICE, as in a container: High and Real-time are lowered.
smoke_without_nice() {
  dpkg-query -W -f='${Status}' vlx32 2>/dev/null | grep -q "ok installed" || apt-get install -y "$deb" || return
  setpriv --bounding-set=-sys_nice --inh-caps=-sys_nice -- sh "$tree/debian/tests/smoke"
}
step "smoke test as root without CAP_SYS_NICE" "$out/smoke-without-nice.log" smoke_without_nice

exit "$failed"
