"""The version is the project's (CMake): debian/changelog and NEWS must agree with it,
and every version must sort after the one before it as dpkg and AppStream sort.
    version_check.py SOURCE_DIR PROJECT_VERSION"""

import re
import subprocess
import sys


def dpkg_greater(a, b):
    return subprocess.run(["dpkg", "--compare-versions", a, "gt", b]).returncode == 0


def main(source, version):
    with open(f"{source}/debian/changelog") as f:
        changelog = re.findall(r"^vlx32 \(([^)]+)\)", f.read(), re.M)
    with open(f"{source}/NEWS") as f:
        news = re.findall(r"^vlx32 (\S+), \d{4}-\d\d-\d\d\n=+$", f.read(), re.M)
    upstream = [entry.split(":", 1)[-1].rsplit("-", 1)[0] for entry in changelog]
    failures = []
    # (what must hold, whether it does)
    rows = [
        (f"the Linux releases are 1.01.N, as the caption says Vers. 1.01: {version}",
         re.fullmatch(r"1\.01(\.[1-9][0-9]*)?", version)),
        (f"debian/changelog's newest entry {changelog[:1]} packages {version}", upstream[:1] == [version]),
        (f"NEWS's newest release {news[:1]} is {version}", news[:1] == [version]),
        (f"NEWS tells of every version debian/changelog packages: {sorted(set(upstream) - set(news))} missing",
         set(upstream) <= set(news)),
        (f"NEWS's releases {news} each sort after the one below them",
         all(dpkg_greater(a, b) for a, b in zip(news, news[1:]))),
        (f"debian/changelog's entries {changelog} each sort after the one below them",
         all(dpkg_greater(a, b) for a, b in zip(changelog, changelog[1:]))),
    ]
    for what, holds in rows:
        print(("ok: " if holds else "FAIL: ") + what)
        failures += [] if holds else [what]
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
