#!/bin/sh
# The child code and the allocating fixture built by each Debian architecture's gcc
# (its cross compiler, g++-aarch64-linux-gnu and so on, where installed), with the
# flags dpkg-buildflags gives that architecture, at each optimisation level: the child
# must pass child_symbols_check.py and the fixture must fail it for malloc and the lock.
#     tests/checks/cross_child_symbols.sh [--listings]
# --listings writes what nm lists of both (all levels) to tests/checks/fixtures/child_symbols/,
# which the rows child_symbols_check_knows_ARCH read without the cross compilers.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
listings=
[ "${1:-}" = --listings ] && listings="$here/fixtures/child_symbols"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
status=0
checked=0
for arch in amd64 arm64 armel armhf i386 mips64el mipsel ppc64el riscv64 s390x; do
  gnu=$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)
  cxx=$(command -v "$gnu-g++" || true)
  if [ -z "$cxx" ]; then
    echo "$arch: no $gnu-g++ (g++-$gnu), not checked"
    continue
  fi
  cppflags=$(dpkg-architecture -a"$arch" -c dpkg-buildflags --get CPPFLAGS 2>/dev/null)
  cxxflags=$(dpkg-architecture -a"$arch" -c dpkg-buildflags --get CXXFLAGS 2>/dev/null)
  : >"$work/child.nm"
  : >"$work/fixture.nm"
  for level in -O0 -O1 -O2 -O3 -Os; do
    flags="$cppflags $(echo "$cxxflags" | sed 's/-O[0-9s]//g') $level -fPIC -std=c++20 -I$source_dir"
    # shellcheck disable=SC2086  # the flags are words
    "$cxx" $flags -DNDEBUG -c "$source_dir/launch/child_syscalls_only.cpp" -o "$work/child.o"
    # shellcheck disable=SC2086
    "$cxx" $flags -c "$here/fixtures/allocates_and_locks.cpp" -o "$work/fixture.o"
    if ! out=$(python3 "$here/child_symbols_check.py" "$work/child.o"); then
      echo "$arch $level: the child code: $out"
      status=1
    fi
    if out=$(python3 "$here/child_symbols_check.py" "$work/fixture.o") ||
       ! echo "$out" | grep -q 'malloc.*pthread_mutex_lock'; then
      echo "$arch $level: the allocating fixture was not caught: $out"
      status=1
    fi
    nm --undefined-only --format=posix "$work/child.o" >>"$work/child.nm"
    nm --undefined-only --format=posix "$work/fixture.o" >>"$work/fixture.nm"
  done
  echo "$arch: checked with $("$cxx" -dumpfullversion), $cppflags $cxxflags"
  checked=$((checked + 1))
  if [ -n "$listings" ]; then
    mkdir -p "$listings"
    sed "s/ *$//" "$work/child.nm" | sort -u >"$listings/$arch-child.nm"
    sed "s/ *$//" "$work/fixture.nm" | sort -u >"$listings/$arch-allocates_and_locks.nm"
  fi
done
[ "$checked" -gt 0 ] || { echo "no cross compiler installed: nothing checked"; exit 1; }
[ "$status" = 0 ] && echo "all $checked architectures passed"
exit "$status"
