#!/usr/bin/python3
"""Fails when a translations file is not what lupdate makes of the sources: a text of
the sources that it lacks, a text it keeps that the sources no longer have, or one it
leaves untranslated. lupdate runs on a copy; the file itself is never changed.

Usage: translations_check.py LUPDATE TS_FILE [SOURCE...] [-- LUPDATE_OPTION...]
"""

import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET


def messages(path):
    """(context, source) -> the translation's type ("" for a finished one)."""
    found = {}
    for context in ET.parse(path).getroot().iter("context"):
        name = context.findtext("name")
        for message in context.iter("message"):
            translation = message.find("translation")
            kind = translation.get("type", "") if translation is not None else "unfinished"
            if kind == "" and not (translation.text or "").strip():
                kind = "unfinished"
            found[(name, message.findtext("source"))] = kind
    return found


def main(argv):
    if "--" in argv:
        at = argv.index("--")
        argv, options = argv[:at], argv[at + 1:]
    else:
        options = []
    lupdate, ts, sources = argv[1], argv[2], argv[3:]
    with tempfile.TemporaryDirectory() as scratch:
        copy = f"{scratch}/{ts.rsplit('/', 1)[-1]}"
        shutil.copyfile(ts, copy)
        run = subprocess.run([lupdate, "-silent", *options, *sources, "-ts", copy], capture_output=True, text=True)
        if run.returncode != 0:
            print(f"FAIL: lupdate ended with {run.returncode}: {run.stderr}")
            return 1
        before, after = messages(ts), messages(copy)
        with open(ts, "rb") as a, open(copy, "rb") as b:
            rewritten = a.read() != b.read()
    failures = [f"no longer in the sources: {context}: {source!r}" for context, source in sorted(before.keys() - after.keys())]
    for (context, source), kind in sorted(after.items()):
        if (context, source) not in before:
            failures.append(f"not in {ts}: {context}: {source!r}")
        elif kind in ("vanished", "obsolete"):
            failures.append(f"no longer in the sources: {context}: {source!r}")
        elif kind == "unfinished":
            failures.append(f"not translated: {context}: {source!r}")
    if not failures and rewritten:
        failures.append(f"{ts} is not as lupdate writes it: run the update_translations target")
    for failure in failures:
        print("FAIL: " + failure)
    if not failures:
        print(f"ok: {len(after)} texts, each translated in {ts}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
