"""The software centres' entry passes AppStream's strictest check but for the notes
allowed below, each for its reason.
    metainfo_check.py METAINFO_FILE"""

import re
import subprocess
import sys

APP_ID = "io.github.vlx32.Vlx32"
# The id is the desktop entry's name, which the window system and the icon share;
# AppStream merely suggests lower case there.
ALLOWED = {("cid-contains-uppercase-letter", APP_ID)}
# <developer> is AppStream 1.0's; 0.16 (Debian 12) does not know it yet and keeps
# reading <developer_name> beside it, which 1.0 (Debian 13) calls deprecated.
ALLOWED |= {("unknown-tag", "developer"), ("developer-name-tag-deprecated", "")}


def validate(argv):
    """The validator's tags beyond the allowed ones, or a line that says why it failed."""
    try:
        out = subprocess.run(argv, capture_output=True, text=True, timeout=60)
    except FileNotFoundError:
        return [f"{argv[0]} not found (Debian package appstream)"]
    tags = set(re.findall(r"^\s*[EWIP]: \S+: (\S+) ?(.*)$", out.stdout, re.M))
    if out.returncode == 0 and tags <= ALLOWED:
        return []
    return [f"{' '.join(argv)}: exit {out.returncode}, tags {sorted(tags - ALLOWED)}\n{out.stdout}{out.stderr}"]


def main(path):
    failures = validate(["appstreamcli", "validate", "--no-net", "--pedantic", "--explain", path])
    print("\n".join(f"FAIL: {failure}" for failure in failures) or f"ok: {path}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
