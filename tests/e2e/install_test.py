"""What `cmake --install` and the Debian package put in place, checked as installed."""

import configparser
import glob
import gzip
import json
import os
import pty
import re
import select
import shutil
import socket
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

import harness
from harness import check

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "checks"))
import metainfo_check  # noqa: E402

APP_ID = "io.github.vlx32.Vlx32"
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# What `cmake --install` puts in place: the man page as it is, no Debian files.
EXPECTED_FILES = {
    "usr/bin/vlx32",
    f"usr/share/applications/{APP_ID}.desktop",
    f"usr/share/metainfo/{APP_ID}.metainfo.xml",
    "usr/share/bash-completion/completions/vlx32",
    f"usr/share/icons/hicolor/32x32/apps/{APP_ID}.png",
    f"usr/share/icons/hicolor/scalable/apps/{APP_ID}.svg",
    "usr/share/man/man1/vlx32.1",
    "usr/share/vlx32/translations/vlx32_de.qm",
    *(f"usr/share/icons/hicolor/{n}x{n}/apps/{APP_ID}.png" for n in (16, 22, 24, 48, 64, 128, 256)),
}
# The package compresses the page and adds the copyright and both changelogs (NEWS upstream's).
PACKAGE_FILES = EXPECTED_FILES - {"usr/share/man/man1/vlx32.1"} | {
    "usr/share/man/man1/vlx32.1.gz",
    "usr/share/doc/vlx32/copyright",
    "usr/share/doc/vlx32/changelog.gz",
    "usr/share/doc/vlx32/changelog.Debian.gz",
    "usr/share/lintian/overrides/vlx32",  # debian/vlx32.lintian-overrides says why
}


def project_version(build_dir):
    with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
        return re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.+)$", f.read(), re.M).group(1)


def news_releases():
    """(version, date) of each release NEWS tells of, newest first."""
    with open(os.path.join(SOURCE_DIR, "NEWS")) as f:
        return re.findall(r"^vlx32 (\S+), (\d{4}-\d\d-\d\d)\n=+$", f.read(), re.M)


def png_rgba(path):
    """(width, height, rows of (r, g, b, a)) of an 8-bit RGBA or RGB PNG."""
    png = harness.Png(path)
    alpha = (255,) if png.step == 3 else ()
    rows = [[tuple(row[x:x + png.step]) + alpha for x in range(0, png.width * png.step, png.step)]
            for row in png.rows]
    return png.width, png.height, rows


PANELS = {"dark": 0x20, "light": 0xF0}  # grey levels of a dark and a light panel


def check_icon(path, size):
    """The icon is `size` square and stands out from dark and from light panels: somewhere
    it differs from the panel by more than a third of the grey scale."""
    width, height, rows = png_rgba(path)
    check((width, height) == (size, size), f"{path}: {width} x {height}, want {size} x {size}")
    for panel, grey in PANELS.items():
        contrast = max(abs((r + g + b) / 3 * a / 255 + grey * (1 - a / 255) - grey)
                       for row in rows for r, g, b, a in row)
        check(contrast > 85, f"{path}: on a {panel} panel the icon differs from it by {contrast:.0f} grey levels at most")


# The headings of man-pages(7), in its order; a page's own headings go between them.
MAN_SECTION_ORDER = ["NAME", "SYNOPSIS", "CONFIGURATION", "DESCRIPTION", "OPTIONS", "EXIT STATUS",
                     "RETURN VALUE", "ERRORS", "ENVIRONMENT", "FILES", "ATTRIBUTES", "VERSIONS",
                     "STANDARDS", "HISTORY", "NOTES", "CAVEATS", "BUGS", "EXAMPLES", "AUTHORS",
                     "REPORTING BUGS", "COPYRIGHT", "SEE ALSO"]


def check_man_page(page):
    lint = subprocess.run(["groff", "-man", "-ww", "-z", "-Tutf8"], input=page, capture_output=True, text=True)
    check(lint.returncode == 0 and not lint.stderr, f"groff on the man page: {lint.stderr}")
    # mandoc also holds the page to its style: a date in .TH, lines of at most 80 bytes.
    lint = subprocess.run(["mandoc", "-Tlint", "-Wstyle"], input=page, capture_output=True, text=True)
    check(lint.returncode == 0 and not (lint.stdout + lint.stderr).strip(),
          f"mandoc -Tlint: exit {lint.returncode}\n{lint.stdout}{lint.stderr}")
    for needed in ("SYNOPSIS", "/I", "/N", "/H", "/R", "vlx32.ini", "CAP_SYS_NICE", "SCHED_IDLE", "SCHED_RR",
                   "EXIT STATUS", "ENVIRONMENT", "XDG_CONFIG_HOME", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM",
                   "DBUS_SESSION_BUS_ADDRESS", "limits.conf", "search path"):
        check(needed in page, f"the man page does not mention {needed}")
    headings = [line[4:].strip('"') for line in page.splitlines() if line.startswith(".SH ")]
    known = [heading for heading in headings if heading in MAN_SECTION_ORDER]
    check(known == sorted(known, key=MAN_SECTION_ORDER.index),
          f"the man page's sections {known} are not in man-pages(7) order")
    files = page.split(".SH FILES\n", 1)[-1].split("\n.SH ", 1)[0]
    for name in (".vlx32.ini.lock", "QtProject.conf"):
        check(name in files, f"FILES does not name {name}")


def news_notes():
    """Each release's NEWS section as plain words, its list marks dropped."""
    with open(os.path.join(SOURCE_DIR, "NEWS")) as f:
        sections = re.split(r"^vlx32 \S+, \d{4}-\d\d-\d\d\n=+\n", f.read(), flags=re.M)[1:]
    return [" ".join(re.sub(r"^- ", "", section, flags=re.M).split()) for section in sections]


# The checkout may be another user's (sudo ./dev test in one's own clone): git then
# refuses it unless told that it is the one under test.
GIT_ENV = dict(os.environ, GIT_CONFIG_COUNT="1", GIT_CONFIG_KEY_0="safe.directory", GIT_CONFIG_VALUE_0=SOURCE_DIR)


def screenshot_revision_exists(revision):
    """Whether the repository the tree was checked out from has the revision the stores fetch."""
    if not os.path.exists(os.path.join(SOURCE_DIR, ".git")):
        print(f"the screenshots' revision {revision}: not checked, the tree is no git checkout")
        return True
    return any(subprocess.run(["git", "-C", SOURCE_DIR, "rev-parse", "--verify", "--quiet", f"{ref}^{{commit}}"],
                              capture_output=True, env=GIT_ENV).returncode == 0
               for ref in (revision, f"origin/{revision}", f"refs/remotes/origin/{revision}"))


def check_metainfo(root, args):
    """The software centres' entry passes AppStream's strictest check and names what is installed."""
    path = os.path.join(root, f"usr/share/metainfo/{APP_ID}.metainfo.xml")
    for argv in (["appstreamcli", "validate", "--no-net", "--pedantic", path],
                 ["appstreamcli", "validate-tree", "--no-net", "--pedantic", root]):
        failures = metainfo_check.validate(argv)
        check(not failures, "\n".join(failures))
    component = ET.parse(path).getroot()
    launchable = component.find("launchable").text
    check(os.path.exists(os.path.join(root, "usr/share/applications", launchable)), f"launchable {launchable} is not installed")
    binary = component.find("provides/binary").text
    check(os.path.exists(os.path.join(root, "usr/bin", binary)), f"provides binary {binary}, which is not installed")
    check(component.find("project_license").text == "MIT", "project_license is not MIT")
    # The releases are NEWS's, newest first; the newest is this build's. Each one's
    # notes say all that its section says.
    version = project_version(args.build_dir)
    releases = [(release.get("version"), release.get("date")) for release in component.findall("releases/release")]
    check(releases and releases == news_releases(), f"metainfo releases {releases}, NEWS's {news_releases()}")
    check(releases[0][0] == version, f"the newest release is {releases[0][0]}, the build's {version}")
    for release, section in zip(component.findall("releases/release"), news_notes()):
        notes = " ".join(" ".join(release.find("description").itertext()).split())
        check(notes == section, f"release {release.get('version')}'s notes:\n{notes}\nits NEWS section:\n{section}")
    # What the stores show: screenshots of at least 624 x 351, short captions, at a
    # revision of the repository that exists (none is tagged before a release).
    prefix = "https://raw.githubusercontent.com/vlx32/vlx32/"
    for shot in component.findall("screenshots/screenshot"):
        caption, image = shot.find("caption").text, shot.find("image")
        check(len(caption) <= 50, f"screenshot caption of {len(caption)} characters: {caption!r}")
        check(image.text.startswith(prefix), f"screenshot {image.text} is not in the repository")
        revision, local = image.text[len(prefix):].split("/", 1)
        check(screenshot_revision_exists(revision), f"screenshot {image.text}: the repository has no revision {revision}")
        size = harness.png_size(os.path.join(SOURCE_DIR, local))
        check(size[0] >= 624 and size[1] >= 351 and size == (int(image.get("width")), int(image.get("height"))),
              f"{local}: {size}, the entry says {image.get('width')} x {image.get('height')}; at least 624 x 351")
    # What a store user needs before choosing: the command line, and what High and
    # Real-time need; no word of systemd's ("scope") left to them.
    description = " ".join(" ".join(component.find("description").itertext()).split())
    for words in ("vlx32 PROGRAM /I", "CAP_SYS_NICE", "rtprio", "/etc/security/limits.conf"):
        check(words in description, f"the description does not say {words!r}: {description}")
    check("scope" not in description, f"the description speaks of scopes: {description}")


def files_under(root):
    found = set()
    for folder, _, names in os.walk(root):
        for name in names:
            found.add(os.path.relpath(os.path.join(folder, name), root))
    return found


def run(argv, **kwargs):
    kwargs.setdefault("timeout", 300)
    result = subprocess.run(argv, capture_output=True, text=True, stdin=subprocess.DEVNULL, **kwargs)
    check(result.returncode == 0, f"{' '.join(argv)}: exit {result.returncode}\n{result.stdout}{result.stderr}")
    return result.stdout


def search_paths(binary):
    """The RUNPATH and RPATH entries of an ELF file, as the dynamic loader splits them."""
    dynamic = run(["readelf", "-d", binary])
    return [entry for value in re.findall(r"\((?:RUNPATH|RPATH)\)\s+Library r(?:un)?path: \[(.*)\]", dynamic)
            for entry in value.split(":")]


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def built_binaries_search_no_relative_folder(args, scratch):
    # An empty or relative entry is resolved against the current folder, which
    # Browse moves: a library planted there would be loaded into vlx32.
    binaries = [os.path.join(folder, name)
                for folder, _, names in os.walk(args.build_dir) if "CMakeFiles" not in folder
                for name in names
                if os.access(os.path.join(folder, name), os.X_OK) and is_elf(os.path.join(folder, name))]
    check(args.vlx32 in binaries or os.path.realpath(args.vlx32) in map(os.path.realpath, binaries),
          f"{args.vlx32} not found under {args.build_dir}")
    for binary in binaries:
        relative = [entry for entry in search_paths(binary) if not entry.startswith(("/", "$ORIGIN"))]
        check(not relative, f"{binary}: RUNPATH entries {relative} name the current folder")


# The window module, in a folder of vlx32's own under the library folder (lib/ or
# lib/<triplet>/, as the prefix has it).
MODULE = re.compile(r"usr/lib/(?:[a-z0-9_]+-linux-gnu[a-z0-9_]*/)?vlx32/vlx32-window\.so")


def check_tree(root, args, scratch, expected=EXPECTED_FILES):
    """The installed tree under `root` (a DESTDIR or an unpacked package) is whole and works."""
    found = files_under(root)
    modules = {name for name in found if MODULE.fullmatch(name)}
    check(len(modules) == 1, f"installed window modules: {sorted(modules)}, want one")
    found -= modules
    check(found == expected, f"installed {sorted(found)}, want {sorted(expected)}")
    binary = os.path.join(root, "usr/bin/vlx32")
    check(os.access(binary, os.X_OK), "usr/bin/vlx32 is not executable")
    check(search_paths(binary) == [], f"usr/bin/vlx32 has a library search path: {search_paths(binary)}")

    desktop = os.path.join(root, f"usr/share/applications/{APP_ID}.desktop")
    out = subprocess.run(["desktop-file-validate", desktop], capture_output=True, text=True)
    problems = [line for line in (out.stdout + out.stderr).splitlines() if "error" in line or "warning" in line]
    check(out.returncode == 0 and not problems, f"desktop-file-validate: {out.stdout}{out.stderr}")
    entry = configparser.ConfigParser(interpolation=None)
    entry.optionxform = str
    entry.read(desktop)
    keys = entry["Desktop Entry"]
    check("MimeType" not in keys, f"the entry claims file types: MimeType={keys.get('MimeType')}")
    check(keys.get("TryExec") == "vlx32", f"TryExec={keys.get('TryExec')}, want vlx32")
    # Qt completes the startup notification, so the desktop can show the launch.
    check(keys.get("StartupNotify") == "true", f"StartupNotify={keys.get('StartupNotify')}, want true")
    exec_words = keys["Exec"].split()
    check(exec_words == ["vlx32", "%f"], f"Exec={keys['Exec']}, want the file manager's file as parameter 1")
    check(os.path.exists(os.path.join(root, "usr/bin", exec_words[0])), "Exec names no installed program")
    check("System" in keys["Categories"].split(";"), f"Categories={keys['Categories']} is not a system utility")
    icon = keys["Icon"]
    check(icon == APP_ID, f"Icon={icon}, want {APP_ID}")
    png = os.path.join(root, f"usr/share/icons/hicolor/32x32/apps/{icon}.png")
    check(harness.png_size(png) == (32, 32), f"{png}: {harness.png_size(png)}, want 32 x 32")
    for size in (16, 22, 24, 48, 64, 128, 256):
        check_icon(os.path.join(root, f"usr/share/icons/hicolor/{size}x{size}/apps/{icon}.png"), size)
    svg = ET.parse(os.path.join(root, f"usr/share/icons/hicolor/scalable/apps/{icon}.svg")).getroot()
    check(svg.tag.endswith("svg"), "the scalable icon is not SVG")

    check_metainfo(root, args)
    page = os.path.join(root, "usr/share/man/man1/vlx32.1")
    with (gzip.open(page + ".gz", "rt") if os.path.exists(page + ".gz") else open(page)) as f:
        page_text = f.read()
    check_man_page(page_text)
    check(page_text.startswith(f'.TH VLX32 1 ') and f'"vlx32 {project_version(args.build_dir)}"' in page_text.split("\n")[0],
          f"the man page's header does not name version {project_version(args.build_dir)}: {page_text.splitlines()[0]}")

    # The installed program works on its own: without a display it starts the probe.
    env = harness.clean_env(scratch)
    result = subprocess.run([binary, args.probe, "/N"], env=env, capture_output=True, text=True, timeout=30)
    check(result.returncode == 0, f"installed vlx32: exit {result.returncode}: {result.stderr}")
    report = harness.read_report(scratch.report)
    check(report.get("argv0") == args.probe, f"installed vlx32 started {report.get('argv0')!r}")
    os.remove(scratch.report)
    # ... and finds its window module: a window drawn into memory counts down and closes.
    result = subprocess.run([binary, args.probe, "/N"], env=dict(env, QT_QPA_PLATFORM="offscreen"),
                            capture_output=True, text=True, timeout=30)
    check(result.returncode == 0 and result.stderr == "",
          f"installed vlx32 with a window: exit {result.returncode}: {result.stderr}")
    harness.read_report(scratch.report)
    os.remove(scratch.report)


def install_into(scratch, args):
    """The tree `cmake --install` lays out for /usr, under a DESTDIR of the row's own."""
    root = scratch.sub("destdir")
    run(["cmake", "--install", args.build_dir, "--prefix", "/usr"], env=dict(os.environ, DESTDIR=root))
    return root


def install_tree(args, scratch):
    if skip := harness.needs_writable(args.build_dir, "cmake --install writes its manifest there"):
        return skip
    root = install_into(scratch, args)
    check_tree(root, args, scratch)


# (what it shows, the words typed, the words on the line once every offer is inserted)
COMPLETIONS = [
    ("options", ["--"], ["--help", "--version"]),
    ("help", ["--he"], ["--help"]),
    ("version", ["--v"], ["--version"]),
    ("file names", ["ren"], ["render.sh"]),
    ("a file name with a blank", ["my\\ p"], ["my program"]),
    ("folders to go into", ["too"], ["tools"]),
    ("the switches", ["./render.sh", "/"], ["./render.sh", "/H", "/I", "/N", "/R"]),
    ("a switch in upper case", ["./render.sh", "/N"], ["./render.sh", "/N"]),
    ("a switch in lower case", ["./render.sh", "/h"], ["./render.sh", "/h"]),
    ("no switch after an option", ["--help", "/"], ["--help", "/"]),
    ("nothing after the switch", ["./render.sh", "/I", ""], ["./render.sh", "/I"]),
    # The command form: "--" after a switch, then a command on the search path, then its files.
    ("dash dash after a switch", ["/n", "-"], ["/n", "--"]),
    ("commands after dash dash", ["--", "vlx32-tool-"], ["--", "vlx32-tool-a", "vlx32-tool-b"]),
    ("commands after a switch and dash dash", ["/I", "--", "vlx32-tool-"],
     ["/I", "--", "vlx32-tool-a", "vlx32-tool-b"]),
    ("the command's files", ["/I", "--", "vlx32-tool-a", "-j8", "ren"], ["/I", "--", "vlx32-tool-a", "-j8", "render.sh"]),
]
DONE = "#done#"


def bash_completion(args, scratch):
    """Tab in an interactive bash on a terminal: readline, bash-completion's loader finding
    the installed file by the command's name, and its quoting of file names."""
    if skip := harness.needs_writable(args.build_dir, "cmake --install writes its manifest there"):
        return skip
    root = install_into(scratch, args)
    folder = scratch.sub("work")
    for name in ("render.sh", "my program", "notes.txt"):
        with open(os.path.join(folder, name), "w") as f:
            f.write("#!/bin/sh\n")
    os.mkdir(os.path.join(folder, "tools"))
    tools = scratch.sub("tools-on-path")
    for name in ("vlx32-tool-a", "vlx32-tool-b"):
        with open(os.path.join(tools, name), "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(os.path.join(tools, name), 0o755)
    env = harness.clean_env(scratch)
    env["PATH"] = tools + ":" + env.get("PATH", "/usr/bin:/bin")
    # Only the staged tree's completions; no bindings or history of the user's own.
    env.update(XDG_DATA_DIRS=os.path.join(root, "usr/share"), BASH_COMPLETION_USER_DIR=scratch.sub("none"),
               INPUTRC="/dev/null", HISTFILE="/dev/null", TERM="dumb", PS1="$ ")
    pid, terminal = pty.fork()
    if pid == 0:
        os.chdir(folder)
        os.execvpe("bash", ["bash", "--norc", "--noprofile", "-i"], env)

    def read_until(marker, timeout=20.0):
        out, deadline = "", time.monotonic() + timeout
        while marker not in out and time.monotonic() < deadline:
            ready, _, _ = select.select([terminal], [], [], 0.1)
            if ready:
                try:
                    out += os.read(terminal, 4096).decode(errors="replace")
                except OSError:
                    break
        check(marker in out, f"bash did not answer: {out!r}")
        return out

    try:
        # The line runs a stand-in that prints its parameters, so nothing is started.
        os.write(terminal, b"source /usr/share/bash-completion/bash_completion;"
                           b" vlx32() { printf '[%s]' \"$@\"; echo '#do''ne#'; }; echo '#do''ne#'\r")
        read_until(DONE + "\r\n")
        for shows, words, line in COMPLETIONS:
            # M-* (insert-completions) puts every offer on the line; none leaves it as typed.
            os.write(terminal, ("vlx32 " + " ".join(words)).encode() + b"\x1b*\r")
            out = read_until(DONE + "\r\n").replace("\r", "")
            got = re.findall(r"\[(.*?)\]", out.split("\n")[-2].removesuffix(DONE))
            check(sorted(got) == sorted(line),
                  f"{shows}: vlx32 {' '.join(words)}<Tab> gives {got}, want {line}\n{out!r}")
    finally:
        os.write(terminal, b"\x15exit\r")
        os.close(terminal)
        os.waitpid(pid, 0)


def cmake_cache(build_dir, name):
    with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
        found = re.search(rf"^{name}:\w+=(.*)$", f.read(), re.M)
    return found.group(1) if found else ""


def hardening(binary):
    out = subprocess.run(["hardening-check", binary], capture_output=True, text=True, timeout=60)
    return dict(re.findall(r"^ (.+?): (.+)$", out.stdout, re.M))


def hardened_unless_the_caller_sets_flags(args, scratch):
    if cmake_cache(args.build_dir, "VLX32_SANITIZE") == "ON":
        return "a sanitized build is not hardened: the sanitizers replace fortify's checked calls"
    if cmake_cache(args.build_dir, "CMAKE_CXX_FLAGS") or cmake_cache(args.build_dir, "CMAKE_EXE_LINKER_FLAGS"):
        return "this build was configured with the caller's own flags"
    found = hardening(args.vlx32)
    for name in ("Position Independent Executable", "Stack protected", "Read-only relocations", "Immediate binding"):
        check(found.get(name, "").startswith("yes"), f"hardening-check {args.vlx32}: {name}: {found.get(name)}")
    # vlx32 makes no libc call whose buffer size the compiler knows, so hardening-check
    # has nothing to judge fortify by there; a fixture built with the same flags has.
    fixture = os.path.join(args.build_dir, "tests/e2e/fortify_fixture")
    check(hardening(fixture).get("Fortify Source functions", "").startswith("yes"),
          f"hardening-check {fixture}: {hardening(fixture)}")
    if os.uname().machine == "x86_64":
        # Debian 12's start files carry no CET note, so the link drops it; our own objects keep it.
        objects = glob.glob(os.path.join(args.build_dir, "CMakeFiles/vlx32*.dir/**/*.o"), recursive=True)
        check(objects, "no objects of vlx32 found")
        for obj in objects:
            check("IBT, SHSTK" in run(["readelf", "-n", obj]), f"{obj} is built without -fcf-protection")

    # The caller's flags are the build's: a package build's, for one.
    build = scratch.sub("caller-flags")
    source = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    env = dict(os.environ, CFLAGS="-O1 -g", CXXFLAGS="-O1 -g", LDFLAGS="-Wl,-z,relro")
    run(["cmake", "-S", source, "-B", build, "-G", "Ninja", "-DBUILD_TESTING=OFF",
         "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"], env=env)
    with open(os.path.join(build, "compile_commands.json")) as f:
        commands = [entry["command"] for entry in json.load(f)]
    check(commands, "no compile commands")
    for command in commands:
        words = command.split()
        check("-O1" in words and not {"-fstack-protector-strong", "-D_FORTIFY_SOURCE=2"} & set(words),
              f"with CFLAGS and CXXFLAGS=-O1 -g: {command}")
    with open(os.path.join(build, "build.ninja")) as f:
        check("-z,now" not in f.read(), "with LDFLAGS set, the link still adds -z now")


def startup_notification_is_completed(args, scratch):
    # The menu entry says StartupNotify=true, so the desktop shows a busy cursor until
    # the program says it is up; Qt says so when its first window is shown.
    session = harness.XSession(scratch)
    listener = harness.StartupListener(session.display)
    startup_id = f"vlx32-e2e-{os.getpid()}_TIME0"
    env = dict(session.env, DESKTOP_STARTUP_ID=startup_id)
    vlx32 = harness.spawn([args.vlx32], env=env, stdout=subprocess.DEVNULL,
                          stderr=open(os.path.join(scratch.path, "vlx32.log"), "w"))
    try:
        seen = listener.messages(lambda message: message.startswith("remove:"))
        check(any(message.startswith("remove:") and f'ID={startup_id}' in message.replace('"', "")
                  for message in seen),
              f"no 'remove: ID={startup_id}' on the root window; seen {seen}")
    finally:
        harness.stop(vlx32)


def installed_window_words_follow_the_locale(args, scratch):
    """The installed module finds the installed translations: its words are German under
    a German locale, as in the build tree."""
    if skip := harness.needs_writable(args.build_dir, "cmake --install writes its manifest there"):
        return skip
    import argparse
    import window_test
    root = install_into(scratch, args)
    installed = argparse.Namespace(**dict(vars(args), vlx32=os.path.join(root, "usr/bin/vlx32")))
    return window_test.window_words_follow_the_locale(installed, scratch)


# What a desktop opens these with must not change when vlx32 is installed: the programs,
# the scripts (kinds of program and of text both), text, folders.
FILE_TYPES = ["application/x-shellscript", "text/x-python3", "application/x-executable",
              "application/x-pie-executable", "application/x-sharedlib", "text/plain", "inode/directory"]


def opens_no_file_type(args, scratch):
    """Among a desktop's applications (an editor that opens text, the system's file types),
    installing vlx32 changes no file type's default: a double click opens a script in the
    editor as before, never runs it through vlx32. A file type in vlx32's entry would: GLib
    and KDE make the only entry that names a type exactly its default, ahead of the editor
    that opens the type it derives from. vlx32 stays in each "Open With" list of all
    applications (its Exec takes the file), and opening a program with it starts the
    program idle."""
    if skip := harness.needs_writable(args.build_dir, "cmake --install writes its manifest there"):
        return skip
    root = install_into(scratch, args)
    applications = os.path.join(root, "usr/share/applications")
    run(["update-desktop-database", applications])
    # The desktop before vlx32: its file types, and an editor that opens text.
    desktop = scratch.sub("desktop")
    os.symlink("/usr/share/mime", os.path.join(desktop, "mime"))
    os.makedirs(os.path.join(desktop, "applications"))
    with open(os.path.join(desktop, "applications/editor.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Editor\nExec=editor %F\nMimeType=text/plain;\n")
    run(["update-desktop-database", os.path.join(desktop, "applications")])
    programs = scratch.sub("bin")
    with open(os.path.join(programs, "editor"), "w") as f:
        f.write("#!/bin/sh\n")
    os.chmod(os.path.join(programs, "editor"), 0o755)
    # GLib ignores an entry whose program is not on PATH: put the staged one there.
    env = harness.clean_env(scratch)
    env.update(XDG_DATA_HOME=scratch.sub("data"), XDG_CONFIG_DIRS=scratch.sub("config-dirs"),
               PATH=os.pathsep.join([os.path.join(root, "usr/bin"), programs, env.get("PATH", os.defpath)]))

    def defaults(data_dirs):
        # Only these trees: the machine's own handlers would hide a default of ours.
        return {file_type: run(["gio", "mime", file_type], env=dict(env, XDG_DATA_DIRS=data_dirs)).split("\n")[0]
                for file_type in FILE_TYPES}

    before = defaults(desktop)
    check("editor.desktop" in before["application/x-shellscript"],
          f"the desktop does not open a script in its editor to begin with: {before['application/x-shellscript']}")
    after = defaults(os.pathsep.join([os.path.join(root, "usr/share"), desktop]))
    for file_type in FILE_TYPES:
        check(after[file_type] == before[file_type],
              f"{file_type}: with vlx32 installed {after[file_type]!r}, before {before[file_type]!r}")
    cache = os.path.join(applications, "mimeinfo.cache")
    if os.path.exists(cache):
        with open(cache) as f:
            listed = f.read()
        check(f"{APP_ID}.desktop" not in listed, f"mimeinfo.cache lists vlx32:\n{listed}")

    # "Open With", vlx32 chosen for a program: what the file manager runs is the entry's Exec.
    run(["gio", "launch", os.path.join(applications, f"{APP_ID}.desktop"), args.probe], env=env)
    report = harness.read_report(scratch.report)
    check(report.get("argv0") == args.probe, f"Open With vlx32 started {report.get('argv0')!r}")
    harness.check_class(report, "idle")


def package_of(library_path):
    # With merged /usr, dpkg knows a library by one of /lib and /usr/lib only.
    real = os.path.realpath(library_path)
    for path in dict.fromkeys((library_path, real, real.removeprefix("/usr"), "/usr" + library_path)):
        result = subprocess.run(["dpkg-query", "-S", path], capture_output=True, text=True)
        if result.returncode == 0:
            return result.stdout.split(":")[0]
    raise harness.Failure(f"no package holds {library_path}")


def clause_names(field):
    return {re.split(r"[ (]", alternative.strip())[0]
            for clause in field.split(",") if clause.strip() for alternative in clause.split("|")}


def release_tarball(scratch, out_dir):
    """./dev dist of the working tree (a tree object of it, made with an index and an
    object store of the row's own, so the repository is left as it was): its files,
    less what .gitattributes leaves out, in vlx32-VERSION/."""
    check(os.path.exists(os.path.join(SOURCE_DIR, ".git")), f"{SOURCE_DIR} is no git checkout: no release tarball")
    objects = run(["git", "-C", SOURCE_DIR, "rev-parse", "--path-format=absolute", "--git-path", "objects"],
                  env=GIT_ENV).strip()
    git_env = dict(GIT_ENV, GIT_INDEX_FILE=os.path.join(scratch.path, "tarball-index"),
                   GIT_OBJECT_DIRECTORY=scratch.sub("tarball-objects"), GIT_ALTERNATE_OBJECT_DIRECTORIES=objects)
    run(["git", "-C", SOURCE_DIR, "add", "--all"], env=git_env)
    tree = run(["git", "-C", SOURCE_DIR, "write-tree"], env=git_env).strip()
    orig = run([os.path.join(SOURCE_DIR, "dev"), "dist", tree, out_dir], cwd=SOURCE_DIR, env=git_env).strip()
    files = set(run(["git", "-C", SOURCE_DIR, "ls-tree", "-r", "--name-only", tree], env=git_env).splitlines())
    upstream = {name for name in files if not name.startswith(("debian/", ".ci/", ".gitignore", ".gitattributes"))}
    members = run(["tar", "-tJf", orig]).splitlines()
    top = {member.split("/", 1)[0] for member in members}
    version = os.path.basename(orig)[len("vlx32_"):-len(".orig.tar.xz")]
    check(top == {f"vlx32-{version}"}, f"{orig} holds {sorted(top)}, want vlx32-{version}/ alone")
    held = {member.split("/", 1)[1] for member in members if not member.endswith("/")}
    check(held == upstream, f"{orig}: {sorted(held - upstream)} beyond the upstream files, {sorted(upstream - held)} missing")
    return orig


def check_watch(tree, upstream):
    """uscan's view of debian/watch: the archive of the tag v<upstream> is taken, under
    the name of the tarball ./dev dist makes (gzip for xz)."""
    with open(os.path.join(tree, "debian/watch")) as f:
        lines = [line for line in f.read().replace("\\\n", " ").splitlines() if line.strip() and not line.startswith("#")]
    check(lines[0] == "version=4" and len(lines) == 2, f"debian/watch: {lines}")
    rule = re.search(r'opts="?filenamemangle=([^"]+)"?', lines[1])
    check(rule, f"debian/watch names no filenamemangle: {lines[1]}")
    pattern = lines[1].split()[-3]
    href = f"/vlx32/vlx32/archive/refs/tags/v{upstream}.tar.gz"
    check(re.fullmatch(pattern, href), f"debian/watch's pattern {pattern} does not match {href}")
    mangled = subprocess.run(["perl", "-pe", rule.group(1).replace("@PACKAGE@", "vlx32")], input=href + "\n",
                             capture_output=True, text=True, timeout=30)
    name = mangled.stdout.strip()
    check(name == f"vlx32-{upstream}.tar.gz", f"debian/watch names the tag's archive {name}, want vlx32-{upstream}.tar.gz")


def debian_package(args, scratch):
    """debian/ builds with dpkg-buildpackage as a distribution builds it, and lintian
    finds nothing in what it makes."""
    source = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    tree = os.path.join(scratch.sub("package"), "vlx32")
    # The source tree as a checkout has it: no build folders, nothing a build left in debian/,
    # and none of the bytecode the other cases' imports leave beside the scripts.
    shutil.copytree(source, tree, ignore=lambda folder, names: [
        name for name in names
        if (folder == source and name.startswith(("build", ".git", "obj-"))) or name == "__pycache__"])
    out_dir = os.path.dirname(tree)
    # The upstream tarball as a release makes it (./dev dist), here of the tree as it is
    # now, files not yet committed too; the source package is built from it beside the
    # binary ones, in the checkout as the release steps do.
    upstream = run(["dpkg-parsechangelog", "-l", os.path.join(tree, "debian/changelog"), "-S", "Version"]
                   ).strip().rsplit("-", 1)[0]
    orig = release_tarball(scratch, out_dir)
    check(os.path.basename(orig) == f"vlx32_{upstream}.orig.tar.xz",
          f"./dev dist made {os.path.basename(orig)}, debian/changelog packages {upstream}")
    log_path = os.path.join(out_dir, "build.log")
    with open(log_path, "w") as log:
        built = subprocess.run(["dpkg-buildpackage", "-us", "-uc"], cwd=tree, stdin=subprocess.DEVNULL, stdout=log,
                               stderr=subprocess.STDOUT, timeout=900,
                               env=dict(os.environ, DEB_BUILD_OPTIONS=f"parallel={min(os.cpu_count() or 1, 4)}"))
    with open(log_path) as log:
        build_log = log.read()
    check(built.returncode == 0, f"dpkg-buildpackage: exit {built.returncode}\n{build_log[-4000:]}")
    # Every flag dpkg-buildflags gives reaches each compile and link line, and the
    # compilers warn of nothing.
    flags = subprocess.run(["blhc", "--all", log_path], capture_output=True, text=True, timeout=120)
    check(flags.returncode == 0, f"blhc: exit {flags.returncode}\n{flags.stdout}{flags.stderr}")
    warnings = [line for line in build_log.splitlines() if re.search(r":[0-9]+:[0-9]+: warning: ", line)]
    check(not warnings, "the build warns:\n" + "\n".join(warnings))
    dsc = glob.glob(os.path.join(out_dir, "vlx32_*.dsc"))
    check(len(dsc) == 1 and re.search(rf"^ [0-9a-f]{{32,}} \d+ {re.escape(os.path.basename(orig))}$",
                                      open(dsc[0]).read(), re.M),
          f"the source package {dsc} does not take {os.path.basename(orig)}")
    check_watch(tree, upstream)
    with open(os.path.join(tree, "debian/source/format")) as f:
        check(f.read().strip() == "3.0 (quilt)", "the source package is not 3.0 (quilt)")
    debs = {os.path.basename(deb).split("_")[0]: deb for deb in glob.glob(os.path.join(out_dir, "*.deb"))}
    check(set(debs) == {"vlx32", "vlx32-dbgsym"}, f"dpkg-buildpackage made {sorted(debs)}, want vlx32 and vlx32-dbgsym")
    deb = debs["vlx32"]
    fields = {name: run(["dpkg-deb", "-f", deb, name]).strip() for name in ("Package", "Depends", "Recommends", "Multi-Arch")}
    # A program users call: another architecture's package may depend on it.
    check(fields["Multi-Arch"] == "foreign", f"Multi-Arch: {fields['Multi-Arch']!r}, want foreign")
    depends, recommends = clause_names(fields["Depends"]), clause_names(fields["Recommends"])
    # Qt loads these at run time, so no link names them: the icon engine for the file
    # dialog's theme icons that are only scalable (vlx32's own icon is compiled in at every
    # size), Wayland where there is no XWayland, the translations of Qt's own dialogs and
    # buttons.
    for package in ("libqt6svg6", "qt6-wayland", "qt6-translations-l10n"):
        check(package in recommends and package not in depends,
              f"{package} is not recommended: Depends: {fields['Depends']}; Recommends: {fields['Recommends']}")
    check("desktop-file-utils" not in depends | recommends, "desktop-file-utils is still asked for")

    # Every shared library the program links comes from a package it depends on.
    root = scratch.sub("unpacked")
    run(["dpkg-deb", "-x", deb, root])
    binary = os.path.join(root, "usr/bin/vlx32")
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", run(["readelf", "-d", binary]))
    listed = run(["ldd", binary])
    resolved = dict(re.findall(r"^\s*(\S+) => (/\S+)", listed, re.M))
    # The dynamic loader, which the linked-in C++ run time names: ldd gives its path alone.
    resolved.update((os.path.basename(path), path) for path in re.findall(r"^\s*(/\S+) \(0x", listed, re.M))
    check(needed, "readelf finds no NEEDED entries")
    for name in needed:
        check(name in resolved, f"ldd cannot resolve {name}")
        package = package_of(resolved[name]).split(",")[0]
        check(package in depends, f"{name} comes from {package}, not in Depends: {fields['Depends']}")
    # Loaded with dlopen, only where needed: Depends names them (dpkg-shlibdeps cannot
    # see them), at the version with every call vlx32 makes, and the executable links none.
    for package, soname, version in (("libsystemd0", "libsystemd.so.0", "241"),
                                     ("libwayland-client0", "libwayland-client.so.0", "1.20.0"),
                                     ("libxcb1", "libxcb.so.1", None)):
        check(package in depends, f"{package} ({soname}, loaded with dlopen) is not in Depends: {fields['Depends']}")
        check(soname not in needed, f"usr/bin/vlx32 links {soname}, which it should load only when needed")
        if version:
            clauses = [clause.strip() for clause in fields["Depends"].split(",")]
            asked = [m.group(1) for c in clauses for m in [re.fullmatch(rf"{re.escape(package)} \(>= ([^)]+)\)", c)] if m]
            check(asked and subprocess.run(["dpkg", "--compare-versions", asked[0], "ge", version]).returncode == 0,
                  f"Depends: {fields['Depends']} does not ask {package} (>= {version})")
    check_tree(root, args, scratch, PACKAGE_FILES)
    # The autopkgtest, on the unpacked package, so that it cannot rot unseen.
    # As nobody too: the unpacked vlx32 must be reachable.
    os.chmod(scratch.path, 0o755)
    version = run(["dpkg-deb", "-f", deb, "Version"]).strip()
    smoke = run(["sh", os.path.join(tree, "debian/tests/smoke")],
                env=dict(harness.clean_env(scratch), PATH=os.path.join(root, "usr/bin") + os.pathsep + os.defpath,
                         VLX32_PACKAGE_VERSION=version))
    check(smoke.rstrip().endswith("all passed"), f"debian/tests/smoke:\n{smoke}")
    with open(os.path.join(root, "usr/share/doc/vlx32/copyright")) as f:
        copyright_text = f.read()
    check(copyright_text.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0"),
          f"the copyright file is not in Debian's machine-readable format: {copyright_text[:80]!r}")
    check(re.search(r"^License: MIT$", copyright_text, re.M), "the copyright file does not say License: MIT")
    with gzip.open(os.path.join(root, "usr/share/doc/vlx32/changelog.gz"), "rt") as f:
        check(f.read() == open(os.path.join(SOURCE_DIR, "NEWS")).read(), "the upstream changelog is not NEWS")
    # Qt's private API ties the program to the Qt it was built with.
    provided = subprocess.run(["dpkg-query", "-W", "-f=${Provides}, ", "libqt6core6*", "libqt6gui6*"],
                              capture_output=True, text=True).stdout
    abi = re.search(r"qt6-base-(?:private-)?abi \(= [^)]+\)", provided).group(0)
    check(abi in [clause.strip() for clause in fields["Depends"].split(",")],
          f"Depends: {fields['Depends']} does not pin {abi}")
    # Built with the flags debian/rules asks dpkg-buildflags for.
    found = hardening(binary)
    for name in ("Position Independent Executable", "Stack protected", "Read-only relocations", "Immediate binding"):
        check(found.get(name, "").startswith("yes"), f"hardening-check on the package's vlx32: {name}: {found.get(name)}")

    # No tag at all, pedantic and experimental ones included, in the source and the
    # binary packages (debian/source/lintian-overrides says why the overridden stay).
    changes = glob.glob(os.path.join(out_dir, "vlx32_*.changes"))
    check(len(changes) == 1, f"dpkg-buildpackage made {changes}, want one .changes")
    # Debian 12's lintian knows policy only up to 4.6.2: that the package follows a
    # newer one it can only call newer than it knows (lintian itself does not say so
    # for a backport's upload; Debian 13's knows 4.7.2).
    lint = subprocess.run(["lintian", "--pedantic", "-I", "-E", "--tag-display-limit", "0",
                           "--suppress-tags", "newer-standards-version", changes[0]],
                          capture_output=True, text=True, timeout=300)
    tags = [line for line in lint.stdout.splitlines() if re.match(r"[EWIPXC]: ", line)]
    check(lint.returncode == 0 and not tags, f"lintian: exit {lint.returncode}\n{lint.stdout}{lint.stderr}")

if __name__ == "__main__":
    raise SystemExit(harness.main({
        "install_tree": install_tree,
        "built_binaries_search_no_relative_folder": built_binaries_search_no_relative_folder,
        "opens_no_file_type": opens_no_file_type,
        "bash_completion": bash_completion,
        "startup_notification_is_completed": startup_notification_is_completed,
        "installed_window_words_follow_the_locale": installed_window_words_follow_the_locale,
        "hardened_unless_the_caller_sets_flags": hardened_unless_the_caller_sets_flags,
        "debian_package": debian_package,
    }, __doc__))
