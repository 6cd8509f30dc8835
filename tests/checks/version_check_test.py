"""version_check.py on the changelogs distributions make of a release: each row is a
debian/changelog (newest entry first) and what the check must say of it.
    version_check_test.py"""

import os
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "version_check.py")
NEWS = """What each release of vlx32 changed for its users, newest first.

vlx32 1.01.1, 2026-12-21
========================

The first release for Linux.

vlx32 1.01, 2026-12-20
======================

The release the Linux releases follow.
"""
QUILT, NATIVE = "3.0 (quilt)", "3.0 (native)"
RELEASED = ["1.01.1-1", "1.01-1"]
# (entries newest first, source format, None where the check passes or the start of its FAIL line)
ROWS = [
    (["1.01.1-2", *RELEASED], QUILT, None),
    (["1:1.01.1-2", *RELEASED], QUILT, None),
    # Backports, also of a repack, and one backport after another.
    (["1.01.1-1~bpo12+1", *RELEASED], QUILT, None),
    (["1.01.1-1~bpo12+2", "1.01.1-1~bpo12+1", *RELEASED], QUILT, None),
    (["1.01.1+dfsg-1~bpo12+1", "1.01.1+dfsg-1", *RELEASED], QUILT, None),
    # Repacks of the release's tarball.
    (["1.01.1+dfsg-1", *RELEASED], QUILT, None),
    (["1.01.1+dfsg1-1", *RELEASED], QUILT, None),
    (["1.01.1+ds-1", *RELEASED], QUILT, None),
    (["1.01.1+ds.2-1", *RELEASED], QUILT, None),
    # NMUs, binNMUs, a stable update.
    (["1.01.1-1.1", *RELEASED], QUILT, None),
    (["1.01.1-1+nmu1", *RELEASED], QUILT, None),
    (["1.01.1-1+b1", *RELEASED], QUILT, None),
    (["1.01.1-1+deb12u1", *RELEASED], QUILT, None),
    (["1.01.1+nmu1", "1.01.1", "1.01"], NATIVE, None),
    # Another release than the project's, or not a release at all.
    (["1.01.2-1", *RELEASED], QUILT, "FAIL: debian/changelog's newest entry"),
    (["1.01.10-1", *RELEASED], QUILT, "FAIL: debian/changelog's newest entry"),
    (["1.01.1~rc1-1", "1.01-1"], QUILT, "FAIL: debian/changelog's newest entry"),
    (["1.01.1+git20270101-1", *RELEASED], QUILT, "FAIL: debian/changelog's newest entry"),
    (["1.01.1+dfsgfoo-1", *RELEASED], QUILT, "FAIL: debian/changelog's newest entry"),
    (["1.01.1~bpo12+1", *RELEASED], QUILT, "FAIL: 1.01.1~bpo12+1 has no Debian revision"),
    (["1.01.1", "1.01-1"], QUILT, "FAIL: 1.01.1 has no Debian revision"),
    (["1.01.1+nmu1", "1.01.1", "1.01"], QUILT, "FAIL: 1.01.1+nmu1 has no Debian revision"),
    # Out of order: a repeated entry, a backport of a revision older than the one below.
    (["1.01.1-1", *RELEASED], QUILT, "FAIL: debian/changelog's entries"),
    (["1.01.1-0~bpo12+1", *RELEASED], QUILT, "FAIL: debian/changelog's entries"),
    (["1.01.1-1~bpo12+1", "1.01.1-1~bpo12+2", *RELEASED], QUILT, "FAIL: debian/changelog's entries"),
    # An upstream that NEWS does not tell of, below the newest.
    (["1.01.1-1", "1.01.0.9-1", "1.01-1"], QUILT, "FAIL: NEWS tells of every version"),
]


def changelog(entries):
    return "".join(f"vlx32 ({entry}) unstable; urgency=medium\n\n  * An entry.\n\n"
                   f" -- vlx32 developers <vlx32@users.noreply.github.com>  Mon, 21 Dec 2026 12:00:00 +0000\n\n"
                   for entry in entries)


def main():
    failures = 0
    for entries, source_format, expected in ROWS:
        with tempfile.TemporaryDirectory() as source:
            os.makedirs(os.path.join(source, "debian/source"))
            for name, text in (("NEWS", NEWS), ("debian/changelog", changelog(entries)),
                               ("debian/source/format", source_format + "\n")):
                with open(os.path.join(source, name), "w") as f:
                    f.write(text)
            run = subprocess.run([sys.executable, CHECK, source, "1.01.1"], capture_output=True, text=True)
        lines = run.stdout.splitlines()
        if expected is None:
            good = run.returncode == 0 and not any(line.startswith("FAIL") for line in lines)
        else:
            good = run.returncode == 1 and any(line.startswith(expected) for line in lines)
        print(f"{'ok' if good else 'WRONG'}: {', '.join(entries)} ({source_format}): "
              f"want {'a pass' if expected is None else expected!r}")
        if not good:
            failures += 1
            print("  " + "\n  ".join(lines + run.stderr.splitlines()))
    print(f"{len(ROWS) - failures} of {len(ROWS)} rows right")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
