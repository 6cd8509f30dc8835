#!/usr/bin/python3
"""Fails when a file in launch/ includes a launch/ header that sits above it, or a
file in core/ includes one of launch/ at all.

launch/ is layered bottom to top as LAYERS lists it; a file may include headers of
its own layer and those below. A new file must be given its layer here.
Usage: launch_layers_check.py SOURCE_DIR
"""

import pathlib
import re
import sys

LAYERS = [
    {"launch_types", "priority", "io_priority", "own_environment"},
    {"desktop_entry"},
    {"child_syscalls_only", "bus_address"},
    {"scope_client"},
    {"after_start"},
    {"launcher", "command_words"},
    {"desktop_start"},
    {"command_line"},
    {"start_note"},
    {"command_form"},
]
INCLUDE = re.compile(r'^\s*#\s*include\s+"(launch|core)/([^"/]+)\.h"', re.M)


def layer_of(stem):
    for number, names in enumerate(LAYERS):
        if stem in names:
            return number
    return None


def main(argv):
    if len(argv) != 2:
        print("usage: launch_layers_check.py SOURCE_DIR", file=sys.stderr)
        return 2
    root = pathlib.Path(argv[1])
    wrong = []
    for folder in ("launch", "core"):
        for path in sorted((root / folder).glob("*.[hc]*")):
            own = layer_of(path.stem) if folder == "launch" else -1
            if own is None:
                wrong.append(f"{folder}/{path.name}: no layer in launch_layers_check.py")
                continue
            for where, stem in INCLUDE.findall(path.read_text()):
                if where != "launch":
                    continue
                theirs = layer_of(stem)
                if theirs is None or theirs > own:
                    wrong.append(f"{folder}/{path.name} includes launch/{stem}.h, which sits above it")
    for line in wrong:
        print(line)
    if not wrong:
        print("ok")
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
