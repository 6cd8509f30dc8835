#!/usr/bin/python3
"""Fails when a file includes a header of a folder that does not sit below its own,
or, inside launch/, a header of a layer above its own.

The folders of the two binaries, from the top down; each file includes headers of its
own folder and of those FOLDERS lists for it, never one above:

  front/     the executable: main, the display check, the module loader
  ui/        the window module: the windows
  launch/    the launcher, the scope client, the command line, the run's calls
  settings/  the remembered path
  core/      the few helpers every part shares

front/ and ui/ stand side by side over launch/ and settings/, and neither includes
the other: the executable and the module meet in launch/window_start.h, a C header
below both. Of launch/, ui/ includes only what the module links or what has no code
(MODULE_PART): the module links no launcher, and a window that reaches for one is
stopped here before the linker stops it. launch/ and settings/ stand side by side
over core/. desktop/ holds the build's own tools, which include nothing of vlx32.
tests/ and bench/ may include any folder and no folder includes them. A folder of
sources that is not listed here fails the check: it must be given its place.

launch/ is layered bottom to top as LAYERS lists it; a file there includes headers of
its own layer and those below. A new file there must be given its layer.

Usage: include_layers_check.py SOURCE_DIR
"""

import pathlib
import re
import sys

FOLDERS = {
    "front": {"launch", "settings", "core"},
    "ui": {"launch", "settings", "core"},
    "launch": {"core"},
    "settings": {"core"},
    "core": set(),
    "desktop": set(),
}
ANYTHING = {"tests", "bench"}
MODULE_PART = {"launch/window_start.h", "launch/priority.h", "launch/launch_types.h", "launch/desktop_entry.h"}
LAYERS = [
    {"launch_types", "priority", "io_priority", "own_environment", "window_start", "report_words", "desktop_entry",
     "sd_bus_library", "session_group"},
    {"child_syscalls_only", "bus_address", "scope_unit_name"},
    {"scope_call"},
    {"scope_follower"},
    {"scope_client"},
    {"after_start"},
    {"launcher", "command_words"},
    {"desktop_start"},
    {"start_report"},
    {"command_line"},
    {"start_note"},
    {"window_calls", "command_form"},
]
SOURCES = ("*.h", "*.hpp", "*.c", "*.cc", "*.cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def layer_of(stem):
    for number, names in enumerate(LAYERS):
        if stem in names:
            return number
    return None


def source_folders(root):
    """The top-level folders that hold C or C++ sources, build trees left out."""
    for folder in sorted(p for p in root.iterdir() if p.is_dir() and not p.name.startswith(".")):
        if (folder / "CMakeCache.txt").exists():
            continue
        if any(next(folder.rglob(pattern), None) for pattern in SOURCES):
            yield folder.name


def files_of(root, folder):
    return sorted({path for pattern in SOURCES for path in (root / folder).rglob(pattern)})


def check_file(root, folder, path, top_folders):
    name = path.relative_to(root).as_posix()
    wrong = []
    own_layer = layer_of(path.stem) if folder == "launch" else None
    if folder == "launch" and own_layer is None:
        wrong.append(f"{name}: no layer in include_layers_check.py")
    for included in INCLUDE.findall(path.read_text(errors="replace")):
        theirs = included.split("/", 1)[0]
        if "/" not in included or theirs not in top_folders or theirs == folder:
            if folder == "launch" and theirs == "launch" and own_layer is not None:
                their_layer = layer_of(pathlib.PurePosixPath(included).stem)
                if their_layer is None or their_layer > own_layer:
                    wrong.append(f"{name} includes {included}, which sits above it in launch/")
            continue  # its own folder, a generated file, or a system header in quotes
        if folder == "ui" and theirs == "launch" and included not in MODULE_PART:
            wrong.append(f"{name} includes {included}: the window module links of launch/ only "
                         + ", ".join(sorted(MODULE_PART)))
        elif theirs not in FOLDERS[folder]:
            wrong.append(f"{name} includes {included}: {theirs}/ does not sit below {folder}/")
    return wrong


def main(argv):
    if len(argv) != 2:
        print("usage: include_layers_check.py SOURCE_DIR", file=sys.stderr)
        return 2
    root = pathlib.Path(argv[1])
    top_folders = set(source_folders(root))
    wrong = []
    for folder in sorted(top_folders - ANYTHING):
        if folder not in FOLDERS:
            wrong.append(f"{folder}/: no place in include_layers_check.py")
            continue
        for path in files_of(root, folder):
            wrong += check_file(root, folder, path, top_folders)
    print("\n".join(wrong) if wrong else "ok")
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
