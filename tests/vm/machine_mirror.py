#!/usr/bin/python3
"""Prints the URI of the Debian archive this machine's apt takes SUITE's main from
(deb822 .sources files and one-line sources.list entries), so images and chroots come
from the archive the machine already trusts. Exits 1 when none is configured.
Usage: machine_mirror.py [SUITE]  (default bookworm)"""

import glob
import sys


def one_line_entries(text):
    for line in text.splitlines():
        words = line.split("#", 1)[0].split()
        if len(words) < 4 or words[0] != "deb":
            continue
        if words[1].startswith("["):  # options: [arch=amd64 signed-by=...]
            while words and not words[1].endswith("]"):
                del words[1]
            del words[1]
        if len(words) >= 4:
            yield {"types": ["deb"], "uris": [words[1]], "suites": [words[2]], "components": words[3:]}


def deb822_entries(text):
    for stanza in text.split("\n\n"):
        fields, key = {}, None
        for line in stanza.splitlines():
            if line.startswith("#") or not line.strip():
                continue
            if line[0] in " \t" and key:
                fields[key] += " " + line.strip()
                continue
            key, _, value = line.partition(":")
            key = key.strip().lower()
            fields[key] = value.strip()
        if fields.get("enabled", "yes").lower() == "no":
            continue
        yield {name: fields.get(name, "").split() for name in ("types", "uris", "suites", "components")}


def main(argv):
    suite = argv[1] if len(argv) > 1 else "bookworm"
    entries = []
    for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
        try:
            entries += one_line_entries(open(path, encoding="utf-8", errors="replace").read())
        except OSError:
            pass
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        try:
            entries += deb822_entries(open(path, encoding="utf-8", errors="replace").read())
        except OSError:
            pass
    for entry in entries:
        if "deb" in entry["types"] and suite in entry["suites"] and "main" in entry["components"] and entry["uris"]:
            print(entry["uris"][0].rstrip("/"))
            return 0
    print(f"machine_mirror.py: no apt source for {suite} main on this machine", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
