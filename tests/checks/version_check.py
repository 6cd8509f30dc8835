"""The version is the project's (CMake): debian/changelog and NEWS must agree with it,
and every version must sort after the one before it as dpkg and AppStream sort.
    version_check.py SOURCE_DIR PROJECT_VERSION

A distribution's own versions of a release count as that release: a repack
(1.01.1+dfsg-1, +ds), a backport (1.01.1-1~bpo12+1), an NMU (1.01.1-1.1, +nmu1) or a
binNMU (+b1) package the upstream 1.01.1."""

import re
import subprocess
import sys

# A tarball repacked without some files: still the release's source, less them.
REPACK = re.compile(r"\+(?:dfsg|ds|repack)(?:\.?[0-9]+)?$")
# A native package's NMU: the only place its version can say so.
NATIVE_NMU = re.compile(r"\+nmu[0-9]+$")
# A backport sorts below the entry it was made from, which stays below it.
BACKPORT = re.compile(r"~bpo[0-9]*\+[0-9]+$")
# Debian policy 5.6.12: the revision's characters.
REVISION = re.compile(r"[A-Za-z0-9+.~]+")


def dpkg_compare(a, relation, b):
    return subprocess.run(["dpkg", "--compare-versions", a, relation, b]).returncode == 0


def upstream_release(version, native):
    """(the upstream release that a Debian version packages, or None; why not)."""
    without_epoch = version.split(":", 1)[1] if re.match(r"[0-9]+:", version) else version
    if native:
        upstream = NATIVE_NMU.sub("", without_epoch)
    else:
        upstream, dash, revision = without_epoch.rpartition("-")
        if not dash or not REVISION.fullmatch(revision):
            return None, f"{version} has no Debian revision, which a non-native source needs"
    return REPACK.sub("", upstream), ""


def sorts_after(newer, older):
    return dpkg_compare(newer, "gt", older) or (
        BACKPORT.search(newer) is not None and BACKPORT.search(older) is None
        and dpkg_compare(BACKPORT.sub("", newer), "ge", older))


def main(source, version):
    with open(f"{source}/debian/changelog") as f:
        changelog = re.findall(r"^vlx32 \(([^)]+)\)", f.read(), re.M)
    with open(f"{source}/NEWS") as f:
        news = re.findall(r"^vlx32 (\S+), \d{4}-\d\d-\d\d\n=+$", f.read(), re.M)
    with open(f"{source}/debian/source/format") as f:
        native = "native" in f.read()
    released = [upstream_release(entry, native) for entry in changelog]
    upstream = [release for release, _ in released if release is not None]
    failures = []
    # (what must hold, whether it does)
    rows = [
        (f"the Linux releases are 1.01.N, as the caption says Vers. 1.01: {version}",
         re.fullmatch(r"1\.01(\.[1-9][0-9]*)?", version)),
        *((why, False) for release, why in released if release is None),
        (f"debian/changelog's newest entry {changelog[:1]} packages {version}",
         released[:1] and released[0][0] == version),
        (f"NEWS's newest release {news[:1]} is {version}", news[:1] == [version]),
        (f"NEWS tells of every version debian/changelog packages: {sorted(set(upstream) - set(news))} missing",
         set(upstream) <= set(news)),
        (f"NEWS's releases {news} each sort after the one below them",
         all(dpkg_compare(a, "gt", b) for a, b in zip(news, news[1:]))),
        (f"debian/changelog's entries {changelog} each sort after the one below them (a backport after the one it was made from)",
         all(sorts_after(a, b) for a, b in zip(changelog, changelog[1:]))),
    ]
    for what, holds in rows:
        print(("ok: " if holds else "FAIL: ") + what)
        failures += [] if holds else [what]
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
