"""vlx32 in a real X server with a window manager, driven by real input events."""

import ctypes
import itertools
import os
import re
import resource
import shutil
import signal
import struct
import subprocess
import threading
import time
import urllib.parse
import zlib

import harness
from harness import check

MAIN_TITLE = "Dorvath Velarix 32, Vers. 1.01"
HELP_TITLE = "VLX Help"
STORED_WIDTH, STORED_HEIGHT = 427, 195  # the client area as stored, for a 16-pixel text
REMEMBERED = "[general]\nprogram=/opt/remembered/prog\n"


class Vlx32:
    """One run of vlx32 on the session's display."""

    class Running:
        """One started otherwise, for the helpers that take a run."""

        def __init__(self, proc):
            self.proc = proc

    def __init__(self, session, args, *params):
        self.session = session
        self.log = open(os.path.join(session.scratch.path, "vlx32.log"), "a")
        self.proc = harness.spawn([args.vlx32, *params], env=session.env, stdout=self.log, stderr=self.log)

    def wait_exit(self, timeout=15.0):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise harness.Failure(f"vlx32 still running after {timeout:g} s")


def start_session(scratch, settings=None, wm="openbox"):
    if settings is not None:
        with open(scratch.settings, "w") as f:
            f.write(settings)
    return harness.XSession(scratch, wm=wm)


def require_class(cls):
    if skip := harness.needs_root("for the full table", harness.RAISE_CLASSES):
        return skip
    if cls == "real-time" and not harness.may_use_realtime():
        return "the machine refuses SCHED_RR even to root"
    return None


def take_report(scratch):
    report = harness.read_report(scratch.report)
    os.remove(scratch.report)
    return report


def command_line_case(switch, cls):
    def case(args, scratch):
        if (reason := require_class(cls)):
            return reason
        session = start_session(scratch, REMEMBERED)
        run = Vlx32(session, args, args.probe, *([switch] if switch else []))
        session.wait_window(MAIN_TITLE)
        # The countdown runs from the window's appearance, which a slowed vlx32 reaches late.
        mapped = time.monotonic()
        report = harness.read_report(scratch.report)
        rc = run.wait_exit()
        after = time.monotonic() - mapped
        harness.check_class(report, cls)
        check(rc == 0, f"vlx32 exit {rc}, want 0")
        print(f"vlx32 exited {after:.2f} s after its window appeared")
        check(2.0 <= after <= 4.5, f"vlx32 exited {after:.2f} s after its window appeared, want 2 to 4.5 s")
        with open(scratch.settings) as f:
            kept = f.read()
        check(kept == REMEMBERED, f"settings file now {kept!r}, want it kept as {REMEMBERED!r}")
    return case


class KeyRecorder:
    """The window the user was typing in before vlx32 came: xev, which logs each key
    it is given, as a terminal stands for the keys it gets."""

    TITLE = "vlx32 test: the terminal"

    def __init__(self, session):
        self.session = session
        self.log = os.path.join(session.scratch.path, "keys.log")
        self.proc = harness.spawn(["xev", "-event", "keyboard", "-name", self.TITLE], env=session.env,
                                  stdout=open(self.log, "w"), stderr=subprocess.DEVNULL)
        found = harness.wait_until("xev's window", lambda: session.run("xdotool", "search", "--name", self.TITLE))
        self.window = int(found.split()[0])
        # Mapped by hand: a map request that comes while openbox is still starting is lost.
        session.xdotool("windowmap", "--sync", str(self.window))
        session.xdotool("windowactivate", "--sync", str(self.window))
        session.wait_active(self.window)

    def typed(self):
        """The text of the key presses it got, in order."""
        with open(self.log, errors="replace") as f:
            log = f.read()
        text = ""
        for event in log.split("\n\n"):
            if event.startswith("KeyPress") and (found := re.search(r'XLookupString gives 1 bytes: \(..\) "(.)"', event)):
                text += found.group(1)
        return text


def command_line_start_leaves_the_keyboard_alone(args, scratch, wm="openbox"):
    # IceWM gives the keyboard to a new window whatever its user time says.
    session = start_session(scratch, REMEMBERED, wm)
    terminal = KeyRecorder(session)
    # As a user types on after starting vlx32 from the terminal.
    run = Vlx32(session, args, args.probe, "/N")
    window = session.wait_window(MAIN_TITLE)
    harness.read_report(scratch.report)
    hints = session.prop(window, "WM_HINTS")
    check("accepts input or input focus: False" in hints, f"the counting-down window takes the keyboard: {hints}")
    session.xdotool("type", "--delay", "20", "ls -la")
    check(session.active_window() == terminal.window,
          f"the active window is {session.active_window():#x}, not the terminal the user typed in")
    harness.wait_until("the terminal to get the keys", lambda: terminal.typed() == "ls -la", 5.0)
    rc = run.wait_exit()
    check(rc == 0, f"vlx32 exit {rc}, want 0")
    check(session.active_window() == terminal.window, "the terminal lost the focus to vlx32")
    with open(scratch.settings) as f:
        kept = f.read()
    check(kept == REMEMBERED, f"settings file now {kept!r}, want it kept as {REMEMBERED!r}")
    check(not os.path.exists(os.path.join(scratch.config, ".vlx32.ini.lock")), "the close wrote the settings file")

    # Clicked into and typed at while the countdown runs, the path field takes nothing:
    # the window takes no keyboard until it is gone.
    run = Vlx32(session, args, args.probe, "/N")
    window = session.wait_window(MAIN_TITLE)
    px, py = button_centre(session, window, (16, 24, 313, 24))
    session.xdotool("mousemove", "--sync", str(px), str(py), "click", "1")
    time.sleep(0.3)
    session.xdotool("type", "--delay", "20", "typed")
    check(run.wait_exit() == 0, "vlx32 did not end by itself")
    with open(scratch.settings) as f:
        kept = f.read()
    check(kept == REMEMBERED, f"settings file now {kept!r} after typing into the path field")


def started_program_gets_a_startup_id(args, scratch, wm):
    """A start button hands the program a startup ID with the click's time, and the
    desktop hears the sequence begin and end (the probe has no window to end it)."""
    session = start_session(scratch, f"[general]\nprogram={args.probe}\n", wm)
    listener = harness.StartupListener(session.display)
    run = Vlx32(session, args)
    window = session.wait_window(MAIN_TITLE)
    session.wait_active(window)
    click(session, window, BUTTONS[1][1])
    take_report(scratch)
    with open(scratch.report + ".env", "rb") as f:
        env = dict(entry.decode(errors="replace").split("=", 1) for entry in f.read().split(b"\0") if b"=" in entry)
    startup_id = env.get("DESKTOP_STARTUP_ID", "")
    check("XDG_ACTIVATION_TOKEN" not in env, f"an X11 start passed XDG_ACTIVATION_TOKEN={env.get('XDG_ACTIVATION_TOKEN')}")
    name = os.path.basename(args.probe)
    check(re.fullmatch(r"vlx32/" + re.escape(name) + r"/\d+-\d+-\S+_TIME\d+", startup_id),
          f"the probe got DESKTOP_STARTUP_ID={startup_id!r}")
    # Qt stamps the window with the time of each press it is given: the click's. Where the
    # window manager reads it from a window of its own (IceWM), it is there.
    stamped = session.prop(window, "_NET_WM_USER_TIME_WINDOW")
    stamped = int(stamped.split()[-1], 16) if "window id" in stamped else window
    pressed = int(session.prop(stamped, "_NET_WM_USER_TIME").split()[-1])
    said = int(startup_id.rsplit("_TIME", 1)[1])
    print(f"{wm}: startup ID {startup_id}, the press at {pressed}")
    check(pressed <= said < pressed + 2000, f"the ID's time {said} is not the click's ({pressed})")
    seen = [harness.startup_message(m) for m in listener.messages(
        lambda m: harness.startup_message(m) == ("remove", {"ID": startup_id}))]
    ours = [(kind, keys) for kind, keys in seen if keys.get("ID") == startup_id]
    check([kind for kind, _ in ours] == ["new", "remove"], f"the sequence's messages: {seen}")
    begun = ours[0][1]
    check(begun.get("NAME") == name and begun.get("SCREEN") == "0" and begun.get("BIN") == name,
          f"the sequence began with {begun}")

    # A start that fails ends its sequence at once: the desktop shows no start for long.
    px, py = button_centre(session, window, (16, 24, 313, 24))
    session.xdotool("mousemove", "--sync", str(px), str(py), "click", "1", "key", "ctrl+a")
    session.xdotool("type", "--delay", "10", "/nonexistent/prog")
    started = time.monotonic()
    click(session, window, BUTTONS[1][1])
    seen = [harness.startup_message(m) for m in listener.messages(lambda m: m.startswith("remove:"), timeout=10.0)]
    ended = time.monotonic() - started
    failed = [(kind, keys.get("ID", "")) for kind, keys in seen]
    check([kind for kind, _ in failed] == ["new", "remove"] and failed[0][1] == failed[1][1]
          and failed[0][1].startswith("vlx32/prog/"), f"the failed start's messages: {seen}")
    check(ended < 5, f"the failed start's sequence ended after {ended:.1f} s")
    check(run.proc.poll() is None, "vlx32 ended after a start")
    quit_from_menu(session, window, run)


def window_words_follow_the_locale(args, scratch):
    """The real executable and module under a German locale: the window's own words are
    German (the desktop hears a button's start described in them), its captions stay, and
    the command line's line on standard error stays as it is; under C, English."""
    session = start_session(scratch, f"[general]\nprogram={args.probe}\n")
    listener = harness.StartupListener(session.display)
    name = os.path.basename(args.probe)
    gone = os.path.join(scratch.path, "gone")
    log = os.path.join(scratch.path, "vlx32.log")
    for locale, described in [("de_DE.UTF-8", f"{name} wird gestartet"), ("C.UTF-8", f"Starting {name}")]:
        session.env["LC_ALL"] = locale
        open(log, "w").close()
        run = Vlx32(session, args, gone)
        window = session.wait_window(MAIN_TITLE)  # the caption as in every language
        # A command line's window takes the keyboard once it knows there is no countdown.
        harness.wait_until("the window to take the keyboard",
                           lambda: "input focus: True" in session.prop(window, "WM_HINTS"), 5.0)
        session.xdotool("windowactivate", "--sync", str(window))
        session.wait_active(window)
        click(session, window, BUTTONS[1][1])
        take_report(scratch)
        seen = [harness.startup_message(m) for m in listener.messages(lambda m: m.startswith("new:"))]
        said = [keys.get("DESCRIPTION") for kind, keys in seen if kind == "new"]
        check(said == [described], f"{locale}: the start was described as {said}, want {described!r}")
        check(quit_from_menu(session, window, run) == 127, f"{locale}: Quit did not end vlx32 with 127")
        with open(log) as f:
            lines = f.read().splitlines()
        want = f"vlx32: {gone}: no such file"
        check(any(line.startswith(want) for line in lines), f"{locale}: standard error said {lines}, want {want!r}...")


def quit_from_menu(session, window, run):
    """File, Quit by its access keys; returns vlx32's exit status."""
    for _ in range(3):
        session.xdotool("windowactivate", "--sync", str(window))
        session.xdotool("key", "--clearmodifiers", "alt+f", "q")
        try:
            return run.proc.wait(3.0)
        except subprocess.TimeoutExpired:
            session.xdotool("key", "Escape")  # a menu that missed the key: close it, try again
    raise harness.Failure("File, Quit did not end vlx32")


PATH_FIELD = (16, 24, 313, 24)  # Edit1's stored layout, in the window's client area


def a_dropped_file_fills_the_path_field(args, scratch):
    """A file manager's drag over XDND: a file's URI fills the path field and starts nothing;
    a web link, text, a file of another machine and a move leave the field as it was."""
    session = start_session(scratch)
    run = Vlx32(session, args)
    window = session.wait_window(MAIN_TITLE)
    session.wait_active(window)
    x, y = button_centre(session, window, PATH_FIELD)
    button_centre(session, window, BUTTONS[1][1])  # the layout as it is before any note
    program = os.path.join(scratch.sub("My Games"), "100% probe")
    shutil.copy(args.probe, program)
    uri = "file://" + urllib.parse.quote(program) + "\r\n"
    session.xdotool("type", "--delay", "10", args.probe)

    def drag(action, *offers):
        out = session.run(os.path.join(args.build_dir, "tests/e2e/xdnd_source"), str(window), str(x), str(y),
                          action, *offers, check_rc=True)
        return out.split("\n")[:2]

    for why, action, offers in [
            ("a web link", "copy", ["text/uri-list", "https://example.org/setup.sh\r\n",
                                    "text/plain", "https://example.org/setup.sh"]),
            ("text naming a file", "copy", ["text/plain", program]),
            ("a file of another machine", "copy", ["text/uri-list", "file://elsewhere.example" +
                                                   urllib.parse.quote(program) + "\r\n"]),
            ("several files", "copy", ["text/uri-list", uri + "file:///usr/bin/env\r\n"]),
            ("a move", "move", ["text/uri-list", uri])]:
        answer = drag(action, *offers)
        check(answer == ["status=refuse", "left"], f"{why}: the window answered {answer}, want a refusal")
    click(session, window, BUTTONS[1][1])
    report = take_report(scratch)
    check(report.get("argv0") == args.probe, f"after the refused drops Normal started {report.get('argv0')!r}")

    answer = drag("copy", "text/uri-list", uri, "text/plain", program)
    check(answer == ["status=accept XdndActionCopy", "finished=1 XdndActionCopy"],
          f"the file's drop: the window answered {answer}, want it taken as a copy")
    time.sleep(0.5)  # time for a wrongly started program to write its report
    check(not os.path.exists(scratch.report), "the drop started a program")
    # Off the button first: xdotool's --sync waits for a move that a pointer already there never makes.
    session.xdotool("mousemove", "--sync", "0", "0")
    click(session, window, BUTTONS[1][1])
    report = take_report(scratch)
    check(report.get("argv0") == program, f"after the drop Normal started {report.get('argv0')!r}, want {program!r}")
    check(quit_from_menu(session, window, run) == 0, "Quit did not end vlx32 cleanly")
    with open(scratch.settings) as f:
        saved = f.read()
    check(f"program={program}\n" in saved, f"Quit saved {saved!r}, want the dropped path")


def an_application_starts_from_the_window(args, scratch):
    """An application's desktop entry in the path field, started with Idle: its program runs
    in the idle class, and the note line names the application (the README's picture)."""
    session = start_session(scratch)
    data = scratch.sub("data")
    session.env["XDG_DATA_HOME"] = data
    entry = os.path.join(scratch.sub("data/applications"), "org.example.Chess.desktop")
    with open(entry, "w") as f:
        f.write(f"[Desktop Entry]\nType=Application\nName=Chess\nExec={args.probe}\n")
    run = Vlx32(session, args)
    window = session.wait_window(MAIN_TITLE)
    session.wait_active(window)
    size = session.geometry(window)[2:]
    button_centre(session, window, BUTTONS[0][1])  # the layout as it is before any note
    session.xdotool("type", "--delay", "10", entry)
    click(session, window, BUTTONS[0][1])
    report = take_report(scratch)
    check(report.get("argv0") == args.probe, f"Idle started {report.get('argv0')!r}, want the entry's program")
    harness.check_class(report, "idle")
    harness.wait_until("the note line", lambda: session.geometry(window)[3] > size[1], 5.0)
    session.xdotool("mousemove", "--sync", "0", "0")  # no button drawn as under the pointer
    session.screenshot(window, os.path.join(args.out_dir, "main-window-application-start.png"))
    check(quit_from_menu(session, window, run) == 0, "Quit did not end vlx32 cleanly")


def missing_file_keeps_window_open(args, scratch):
    session = start_session(scratch, REMEMBERED)
    run = Vlx32(session, args, os.path.join(scratch.path, "gone"), "/H")
    window = session.wait_window(MAIN_TITLE)
    # Longer than any automatic close could take.
    time.sleep(5.0)
    check(run.proc.poll() is None, f"vlx32 exited by itself with {run.proc.returncode}")
    check(session.find_windows(MAIN_TITLE) == [window], "the main window is gone")
    # No countdown: a window to work in, which takes the keyboard again.
    hints = session.prop(window, "WM_HINTS")
    check("accepts input or input focus: True" in hints, f"the window still refuses the keyboard: {hints}")
    rc = quit_from_menu(session, window, run)
    check(rc == 127, f"Quit ended vlx32 with {rc}, want 127: the command line's program does not exist")
    check(not os.path.exists(scratch.report), "a program was started")
    with open(scratch.settings) as f:
        check(f.read() == REMEMBERED, "the settings file changed")


def failed_save_says_so_and_exits_125(args, scratch):
    session = start_session(scratch)
    os.makedirs(scratch.settings)  # a folder where the file should be
    run = Vlx32(session, args)
    window = session.wait_window(MAIN_TITLE)
    session.wait_active(window)
    session.xdotool("type", "--delay", "10", "/changed/path")
    session.xdotool("key", "--clearmodifiers", "alt+f", "q")
    box = session.wait_window("vlx32")
    session.wait_active(box)
    check(run.proc.poll() is None, "vlx32 ended before its box was answered")
    session.xdotool("key", "Return")
    rc = run.wait_exit()
    check(rc == 125, f"vlx32 exit {rc} after a failed save, want 125")
    check(os.listdir(scratch.settings) == [], "the failed save left files behind")


_heights_without_note = {}  # window -> its height as first seen, before a start's note line


def button_centre(session, window, stored):
    """Screen position of a control's centre from its stored layout (x, y, w, h at 120 dpi).
    The first call for a window must come before any start: a note line grows it."""
    x, y, width, height = session.geometry(window)
    height = _heights_without_note.setdefault((session.display, window), height)
    scale = width / STORED_WIDTH  # the layout grows with the desktop's text
    menu_bar = height - round(STORED_HEIGHT * scale)
    sx, sy, sw, sh = (v * scale for v in stored)
    return round(x + sx + sw / 2), round(y + menu_bar + sy + sh / 2)


BUTTONS = [  # (class, stored layout of its button)
    ("idle", (8, 64, 409, 25)),
    ("normal", (8, 96, 409, 25)),
    ("high", (8, 128, 409, 25)),
    ("real-time", (8, 160, 409, 25)),
]


def click(session, window, stored):
    px, py = button_centre(session, window, stored)
    session.xdotool("mousemove", "--sync", str(px), str(py), "click", "1")


def interactive_start_buttons_and_quit(args, scratch):
    if (reason := require_class("high")):
        return reason
    realtime = harness.may_use_realtime()
    session = start_session(scratch)
    run = Vlx32(session, args)
    window = session.wait_window(MAIN_TITLE)
    session.wait_active(window)
    button_centre(session, window, BUTTONS[0][1])  # the layout as it is before any note

    # The focus starts in the path field; typing fills it.
    session.xdotool("type", "--delay", "10", args.probe)
    # The tab order runs path field, Browse, Normal: Space presses Normal.
    session.xdotool("key", "Tab", "Tab", "space")
    harness.check_class(take_report(scratch), "normal")

    for cls, stored in BUTTONS:
        if cls == "real-time" and not realtime:
            print("real-time button: skipped, the machine refuses SCHED_RR even to root")
            continue
        click(session, window, stored)
        report = take_report(scratch)
        check(report.get("argv0") == args.probe, f"{cls} button started {report.get('argv0')!r}")
        try:
            harness.check_class(report, cls)
        except harness.Failure as failure:
            raise harness.Failure(f"{cls} button: {failure}")
    check(run.proc.poll() is None, "vlx32 ended after a start")

    check(quit_from_menu(session, window, run) == 0, "Quit did not end vlx32 cleanly")
    with open(scratch.settings) as f:
        saved = f.read()
    check(f"program={args.probe}\n" in saved, f"Quit saved {saved!r}, want the typed path")

    # The next start shows the saved path: a start button launches it untyped.
    run = Vlx32(session, args)
    window = session.wait_window(MAIN_TITLE)
    session.wait_active(window)
    click(session, window, BUTTONS[1][1])
    report = take_report(scratch)
    check(report.get("argv0") == args.probe, f"the next run's field held {report.get('argv0')!r}")
    quit_from_menu(session, window, run)


def as_a_caller_that_ignores_and_blocks():
    """A caller such as `nohup` in a script that also ran `trap '' PIPE` and blocks
    SIGUSR1: what its children are started with."""
    harness._die_with_parent()
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})


def started_as_that_caller(argv, env):
    log = open(os.path.join(os.path.dirname(env["VLX32_PROBE_OUT"]), "vlx32.log"), "a")
    proc = subprocess.Popen(argv, env=env, start_new_session=True, preexec_fn=as_a_caller_that_ignores_and_blocks,
                            stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    harness._started.append(proc)
    return proc


def signals_of(report):
    return report.get("sigign"), report.get("sigblk")


def started_program_inherits_what_its_caller_gave(args, scratch):
    # A start from the command line hands on what its caller ignored and blocked, as
    # nice does, on every path; a button gives the defaults, as the desktop's launchers do.
    session = start_session(scratch)
    windowless = harness.clean_env(scratch)
    started_as_that_caller(["nice", "-n", "0", args.probe], windowless).wait(10)
    want = signals_of(take_report(scratch))
    hup, pipe, usr1 = (1 << (s - 1) for s in (signal.SIGHUP, signal.SIGPIPE, signal.SIGUSR1))
    check(want == (f"{hup | pipe:016x}", f"{usr1:016x}"), f"nice's program has SigIgn, SigBlk {want}")
    rows = [  # (path, argv, environment)
        ("windowless program form", [args.vlx32, args.probe, "/N"], windowless),
        ("command form", [args.vlx32, "/N", "--", args.probe], windowless),
        ("countdown window", [args.vlx32, args.probe, "/N"], session.env),
    ]
    failures = []
    for path, argv, env in rows:
        run = started_as_that_caller(argv, env)
        got = signals_of(take_report(scratch))
        check(run.wait(15) == 0, f"{path}: vlx32 exit {run.returncode}")
        if got != want:
            failures.append(f"{path}: the program has SigIgn, SigBlk {got}, nice's {want}")

    run = started_as_that_caller([args.vlx32], session.env)
    window = session.wait_window(MAIN_TITLE)
    session.wait_active(window)
    button_centre(session, window, BUTTONS[1][1])  # the layout as it is before any note
    session.xdotool("type", "--delay", "10", args.probe)  # into the path field, where the focus starts
    click(session, window, BUTTONS[1][1])  # Normal
    got = signals_of(take_report(scratch))
    if got != ("0" * 16, "0" * 16):
        failures.append(f"button start: the program has SigIgn, SigBlk {got}, want the defaults")
    quit_from_menu(session, window, Vlx32.Running(run))
    check(not failures, "\n".join(failures))


def lowered_class_is_said_in_the_window(args, scratch):
    if skip := harness.needs_root("to run vlx32 as a user without the right", harness.BECOME_OTHER_USERS):
        return skip
    session = start_session(scratch)
    os.chmod(scratch.path, 0o777)
    os.chmod(scratch.runtime, 0o777)

    def no_rights():
        harness._die_with_parent()
        resource.setrlimit(resource.RLIMIT_NICE, (0, 0))
        resource.setrlimit(resource.RLIMIT_RTPRIO, (0, 0))

    log = open(os.path.join(scratch.path, "vlx32.log"), "a")
    proc = subprocess.Popen(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all",
                             "--bounding-set=-all", args.vlx32], env=session.env, start_new_session=True,
                            preexec_fn=no_rights, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    harness._started.append(proc)
    window = session.wait_window(MAIN_TITLE)
    session.wait_active(window)
    size = session.geometry(window)[2:]
    session.xdotool("type", "--delay", "10", os.path.abspath(args.probe))

    for cls, stored in [("normal", BUTTONS[1][1]), ("high", BUTTONS[2][1])]:
        click(session, window, stored)
        report = take_report(scratch)
        check(report.get("nice") == "0" and report.get("policy") == "other",
              f"{cls} button: the probe runs policy {report.get('policy')} nice {report.get('nice')}, want normal")
        # The note is a line the window gains: the window manager sees it grow, only downwards.
        harness.wait_until(f"the note line after the {cls} start",
                           lambda: session.geometry(window)[3] > size[1], 5.0)
        grown = session.geometry(window)
        check(grown[2] == size[0], f"the window changed width to {grown[2]}")
        # It stays when the pointer leaves the button, and goes by itself.
        session.xdotool("mousemove", "--sync", "0", "0")
        time.sleep(1.0)
        check(session.geometry(window)[3] > size[1], f"the note of the {cls} start went with the pointer")
        harness.wait_until("the note to go by itself", lambda: session.geometry(window)[2:] == size, 20.0)
        check(session.find_windows("vlx32") == [], "a box came with the start")
    check(proc.poll() is None, "vlx32 ended after a start")


def failed_start_is_said_in_the_window(args, scratch):
    """A bare name that lies only on the search path, typed and started by keys."""
    session = start_session(scratch)
    run = Vlx32(session, args)
    window = session.wait_window(MAIN_TITLE)
    session.wait_active(window)
    size = session.geometry(window)[2:]
    session.xdotool("type", "--delay", "10", "true")
    session.xdotool("key", "Tab", "Tab", "space")  # Normal
    harness.wait_until("the note line", lambda: session.geometry(window)[3] > size[1], 5.0)
    shot = os.path.join(args.out_dir, "main-window-note.png")
    session.screenshot(window, shot)
    rows = png_rows(shot)
    # Text drawn below the Real-Time button, where the window was empty before.
    below = len(rows) - (session.geometry(window)[3] - size[1])
    dark = sum(1 for row in rows[below:] for pixel in row if sum(pixel) < 200)
    check(dark > 50, f"the note line holds no text ({dark} dark pixels below row {below})")
    check(session.find_windows("vlx32") == [], "a box came with the failed start")
    check(run.proc.poll() is None, "vlx32 ended after a failed start")
    check(quit_from_menu(session, window, run) == 0, "Quit did not end vlx32 cleanly")


def window_as_the_window_system_sees_it(args, scratch):
    session = start_session(scratch)
    run = Vlx32(session, args)
    window = session.wait_window(MAIN_TITLE)
    session.wait_active(window)

    # Task bars match WM_CLASS against the entry's StartupWMClass to group and to find the icon.
    wm_class = session.prop(window, "WM_CLASS")
    check(f'"{harness.desktop_entry_key("StartupWMClass")}"' in wm_class.split("=")[-1].split(",")[-1],
          f"{wm_class.strip()} does not match the desktop entry's StartupWMClass")
    # The icon at every size installed for the theme, and the drawn 32 x 32.
    installed = {int(d.split("x")[0]) for d in os.listdir(os.path.join(args.build_dir, "desktop"))
                 if re.fullmatch(r"(\d+)x\1", d)} | {32}
    icons = session.run("xprop", "-len", "100000000", "-id", str(window), "_NET_WM_ICON")  # all of it, not xprop's first part
    offered = {int(w) for w, h in re.findall(r"Icon \((\d+) x (\d+)\)", icons) if w == h}
    check(offered == installed, f"_NET_WM_ICON offers {sorted(offered)}, want the installed sizes {sorted(installed)}")
    title = session.prop(window, "_NET_WM_NAME")
    check(f'"{MAIN_TITLE}"' in title, f"_NET_WM_NAME {title.strip()}")
    x, y, width, height = session.geometry(window)
    # The stored layout, scaled as one with the text: as wide as the stored width
    # gives for the height of the client area below the menu bar.
    client_height = round(STORED_HEIGHT * width / STORED_WIDTH)
    check(300 <= width <= 600 and height > client_height + 10,
          f"main window {width} x {height}, want the stored {STORED_WIDTH} x {STORED_HEIGHT} scaled with the text"
          f" ({client_height} high) plus the menu bar")
    hints = session.prop(window, "WM_NORMAL_HINTS")
    check(f"minimum size: {width} by {height}" in hints and f"maximum size: {width} by {height}" in hints,
          f"size hints do not fix the size:\n{hints}")
    actions = session.prop(window, "_NET_WM_ALLOWED_ACTIONS")
    for forbidden in ("_NET_WM_ACTION_RESIZE", "_NET_WM_ACTION_MAXIMIZE_HORZ", "_NET_WM_ACTION_MAXIMIZE_VERT"):
        check(forbidden not in actions, f"the window manager allows {forbidden}")
    check("_NET_WM_ACTION_MINIMIZE" in actions, "the window cannot be minimised")
    # What window managers that draw only the buttons a window asks for go by.
    motif = [int(v, 16) for v in session.prop(window, "_MOTIF_WM_HINTS").split("=")[1].split(",")]
    check(motif[0] & 3 == 3 and not motif[1] & 0x10 and not motif[2] & 0x40 and motif[2] & 0x20,
          f"the main window's Motif hints offer maximise or no minimise: {motif}")

    # Try as a user would: a resize request, and a double click on the title bar.
    session.xdotool("windowsize", str(window), "600", "400")
    session.xdotool("mousemove", "--sync", str(x + width // 2), str(y - 8), "click", "--repeat", "2", "1")
    time.sleep(0.5)  # give a wrongly allowed resize or maximise time to happen
    check(session.geometry(window)[2:] == (width, height), f"the window changed size to {session.geometry(window)[2:]}")
    check("MAXIMIZED" not in session.prop(window, "_NET_WM_STATE"), "the window was maximised")

    session.screenshot(window, os.path.join(args.out_dir, "main-window.png"))

    session.xdotool("windowactivate", "--sync", str(window))
    session.xdotool("key", "--clearmodifiers", "alt+h")
    help_window = session.wait_window(HELP_TITLE)
    check(f'"{HELP_TITLE}"' in session.prop(help_window, "_NET_WM_NAME"), "help window title")
    session.wait_active(help_window)
    # A transient of the main window, so the window manager stacks and places it with
    # that one; and no maximise for it either.
    transient = session.prop(help_window, "WM_TRANSIENT_FOR")
    check(transient.strip().endswith(hex(window)), f"the help window is no transient of the main window: {transient.strip()}")
    # Openbox keeps maximise for every resizable window whatever the Motif hints say
    # (it lets them remove no button): the hints themselves are what other window
    # managers (IceWM, xfwm4, KWin) go by.
    motif = [int(v, 16) for v in session.prop(help_window, "_MOTIF_WM_HINTS").split("=")[1].split(",")]
    mwm_func_maximize, mwm_decor_maximize = 0x10, 0x40
    check(motif[0] & 3 == 3 and not motif[1] & mwm_func_maximize and not motif[2] & mwm_decor_maximize,
          f"the help window's Motif hints offer maximise: {motif}")
    check("_NET_WM_ACTION_RESIZE" in session.prop(help_window, "_NET_WM_ALLOWED_ACTIONS"),
          "the help window cannot be resized")
    session.screenshot(help_window, os.path.join(args.out_dir, "help-window.png"))
    session.xdotool("key", "F10")
    harness.wait_until("F10 to hide the help window", lambda: not session.find_windows(HELP_TITLE), 5.0)
    check(session.find_windows(MAIN_TITLE) == [window], "the main window went with the help window")
    check(run.proc.poll() is None, "vlx32 ended with the help window")
    quit_from_menu(session, window, run)


def help_by_f1_and_escape(args, scratch):
    session = start_session(scratch)
    run = Vlx32(session, args)
    window = session.wait_window(MAIN_TITLE)
    session.wait_active(window)
    for attempt in range(2):  # and again, once it was hidden
        session.xdotool("key", "F1")
        help_window = session.wait_window(HELP_TITLE)
        session.wait_active(help_window)
        if attempt == 0:
            # Alt then Escape leaves the help's menu bar; it does not close the window.
            session.xdotool("key", "alt")
            session.xdotool("key", "Escape")
            time.sleep(0.3)
            check(session.find_windows(HELP_TITLE) == [help_window], "Escape out of the menu bar closed the help")
        session.xdotool("key", "Escape")
        harness.wait_until("Escape to hide the help window", lambda: not session.find_windows(HELP_TITLE), 5.0)
        session.wait_active(window)
    check(run.proc.poll() is None, "vlx32 ended with the help window")
    check(quit_from_menu(session, window, run) == 0, "Quit did not end vlx32 cleanly")


def transient_for(session, window):
    out = session.prop(window, "WM_TRANSIENT_FOR")
    return int(out.split()[-1], 16) if "window id" in out else None


def check_framed(args, session, window, name, wm):
    """The window manager frames the window with a title bar it draws: a strip above the
    window, on the screen in colours other than the window's own background."""
    frame = session.frame(window)
    check(frame != window, f"{wm} did not frame the {name}")
    fx, fy, fw, _ = session.geometry(frame)
    wx, wy, _, _ = session.geometry(window)
    strip = wy - fy
    check(strip >= 10, f"{wm} frames the {name} with a top strip of {strip} pixels: no title bar")
    shot = os.path.join(args.out_dir, f"x11-{wm}-{name}.png")
    session.screenshot(window, shot)
    png = harness.Png(shot)
    bar = png.colours((0, 0, fw, strip)).most_common(1)[0][0]
    inside = png.colours((wx - fx, strip, 40, 10)).most_common(1)[0][0]  # the menu bar's start
    print(f"{wm}: the {name}'s title bar is {strip} pixels high, mostly {bar}; the window {inside}")
    check(bar != inside, f"the {name}'s title bar on the screen looks like the window itself ({bar})")


def windows_under_a_window_manager(args, scratch, wm):
    """The main window, the help window and the file dialog, each framed by the window
    manager; the help window and the dialog belong to the main window (WM_TRANSIENT_FOR)."""
    session = start_session(scratch, REMEMBERED, wm)
    run = Vlx32(session, args)
    window = session.wait_window(MAIN_TITLE)
    session.wait_active(window)
    check_framed(args, session, window, "main window", wm)
    session.xdotool("key", "F1")
    help_window = session.wait_window(HELP_TITLE)
    session.wait_active(help_window)
    check(transient_for(session, help_window) == window,
          f"the help window is transient for {transient_for(session, help_window)}, not the main window {window:#x}")
    check_framed(args, session, help_window, "help window", wm)
    # Browse, from the main window: Tab from the path field, then Space.
    session.xdotool("windowactivate", "--sync", str(window))
    session.wait_active(window)
    session.xdotool("key", "Tab", "space")
    dialog = harness.wait_until("the file dialog", lambda: [w for w in session.find_windows("Open")] or None)[0]
    session.wait_active(dialog)
    check(transient_for(session, dialog) == window,
          f"the file dialog is transient for {transient_for(session, dialog)}, not the main window {window:#x}")
    check_framed(args, session, dialog, "file dialog", wm)
    session.xdotool("key", "Escape")
    harness.wait_until("the dialog to close", lambda: not session.find_windows("Open"), 5.0)
    check(quit_from_menu(session, window, run) == 0, "Quit did not end vlx32 cleanly")


def frame_rect(session, window):
    """(left, top, right, bottom) of the window manager's frame around `window`, right and
    bottom exclusive."""
    x, y, width, height = session.geometry(session.frame(window))
    return x, y, x + width, y + height


def work_area(session, screen):
    """The screen's area that windows may take, as the window manager says (IceWM keeps
    its task bar out), as (left, top, right, bottom)."""
    found = re.findall(r"\d+", session.run("xprop", "-root", "_NET_WORKAREA").partition("=")[2])
    if len(found) < 4:
        return 0, 0, *screen
    x, y, width, height = map(int, found[:4])
    return x, y, x + width, y + height


def inside(rect, area):
    return area[0] <= rect[0] and area[1] <= rect[1] and rect[2] <= area[2] and rect[3] <= area[3]


def overlap(a, b):
    return a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]


SCREENS = [(1024, 768), (1280, 800), (1920, 1080)]
# A note of several lines at any size: a missing program whose name alone is wider than the line.
LONG_MISSING = "/tmp/" + "x" * 195


def windows_fit_the_screen(args, scratch, wm):
    """At each screen size, scale and desktop font: both windows on the screen's work
    area; the help window beside the main one where there is room (its top level with
    the other's), and never over the main window's title, menu bar, path field or
    Browse; a start's note of five lines grows the main window within the area."""
    for screen in SCREENS:
        session = harness.XSession(scratch, *screen, wm=wm)
        area = work_area(session, screen)
        plain = session.env
        for (family, folder, package), scale in itertools.product(harness.DESKTOP_FONTS, (1, 2)):
            where = f"{wm}, {screen[0]} x {screen[1]}, scale {scale}, {family}"
            session.env = dict(plain, FONTCONFIG_FILE=harness.font_config(scratch, folder, family, package),
                               **({"QT_SCALE_FACTOR": str(scale)} if scale != 1 else {}))
            with open(scratch.settings, "w") as f:
                f.write(f"[general]\nprogram={LONG_MISSING}\n")
            run = Vlx32(session, args)
            window = session.wait_window(MAIN_TITLE)
            session.wait_active(window)
            # The main window's frame, which the help's placement goes by, as soon as
            # the window manager has told it (a person's F1 never comes sooner).
            harness.wait_until("the main window's frame extents",
                               lambda: "=" in session.prop(window, "_NET_FRAME_EXTENTS"), 5.0)
            main = frame_rect(session, window)
            check(inside(main, area), f"the main window {main} is off the work area {area} ({where})")
            # Its title and menu bar, and the path field and Browse at their stored place,
            # grown with the text as the layout is.
            x, y, width, height = session.geometry(window)
            text_scale = width / STORED_WIDTH
            menu_bar = height - round(STORED_HEIGHT * text_scale)
            kept = (main[0], main[1], main[2], y + menu_bar + round(49 * text_scale))
            time.sleep(0.2)
            session.xdotool("key", "F1")
            help_window = session.wait_window(HELP_TITLE)
            session.wait_active(help_window)
            help_ = frame_rect(session, help_window)
            said = f"main window at {main}, help at {help_} ({where})"
            check(inside(help_, area), f"the help window is off the work area {area}: {said}")
            check(not overlap(help_, kept), f"the help window covers the main window's field or Browse: {said}")
            if area[2] - main[2] - 8 >= help_[2] - help_[0]:
                check(help_[0] >= main[2] and help_[1] == main[1],
                      f"the help window is not beside the main window, level with it, where there is room: {said}")
            session.xdotool("key", "Escape")
            session.wait_active(window)
            # Normal, by the keyboard: the path field, Browse, Normal.
            session.xdotool("key", "Tab", "Tab", "space")
            harness.wait_until("the note to grow the main window",
                               lambda: frame_rect(session, window)[3] - frame_rect(session, window)[1] > main[3] - main[1],
                               5.0)
            # The move that keeps it on the area follows the growth.
            grown = harness.wait_until(
                f"the main window grown by the note to lie in the work area {area} ({where})",
                lambda: (lambda now: now if inside(now, area) else None)(frame_rect(session, window)), 3.0)
            session.xdotool("key", "--clearmodifiers", "ctrl+q")
            check(run.wait_exit() == 0, f"Ctrl+Q did not end vlx32 cleanly ({where})")
            print(f"{where}: main window {main}, with the note {grown}; help {help_}")
        harness.stop_all()


def ctrl_q_quits_from_either_window(args, scratch):
    """Ctrl+Q whatever the platform theme's key scheme: with Windows' (qt6ct's default),
    Qt's standard Quit key is none."""
    session = start_session(scratch)
    mark = os.path.join(scratch.path, "theme-loaded")
    themes = [("the default key scheme", {}),
              ("a key scheme without a Quit key", {
                  "QT_QPA_PLATFORMTHEME": "windows-key-scheme", "THEME_LOADED_MARK": mark,
                  "QT_PLUGIN_PATH": os.path.join(args.build_dir, "tests", "e2e", "qt_plugins")})]
    for (scheme, theme), where in itertools.product(themes, ("main window", "help window")):
        session.env = dict(harness.clean_env(scratch, session.display), **theme)
        run = Vlx32(session, args)
        window = session.wait_window(MAIN_TITLE)
        session.wait_active(window)
        session.xdotool("type", "--delay", "10", f"/typed/in/the/{where.split()[0]}")
        if where == "help window":
            session.xdotool("key", "F1")
            session.wait_active(session.wait_window(HELP_TITLE))
        if theme:
            check(os.path.exists(mark), f"vlx32 did not load the platform theme of {scheme}")
        session.xdotool("key", "--clearmodifiers", "ctrl+q")
        rc = run.wait_exit(5.0)
        check(rc == 0, f"Ctrl+Q in the {where}, with {scheme}, ended vlx32 with {rc}")
        with open(scratch.settings) as f:
            saved = f.read()
        check(f"program=/typed/in/the/{where.split()[0]}\n" in saved,
              f"Ctrl+Q in the {where}, with {scheme}, saved {saved!r}")


def no_maximise_under_icewm(args, scratch):
    """IceWM draws the buttons the Motif hints ask for: neither window may be maximised."""
    if not shutil.which("icewm"):
        return "needs icewm (Debian package icewm)"
    session = harness.XSession(scratch, wm="icewm")
    run = Vlx32(session, args)
    window = session.wait_window(MAIN_TITLE)
    session.wait_active(window)
    session.xdotool("key", "F1")
    help_window = session.wait_window(HELP_TITLE)
    for name, shown in (("main", window), ("help", help_window)):
        actions = session.prop(shown, "_NET_WM_ALLOWED_ACTIONS")
        check("_NET_WM_ACTION_MAXIMIZE" not in actions, f"IceWM may maximise the {name} window: {actions.strip()}")
    session.xdotool("windowactivate", "--sync", str(window))
    session.xdotool("key", "--clearmodifiers", "ctrl+q")
    check(run.wait_exit() == 0, "Ctrl+Q did not end vlx32 cleanly")


def alt_then_escape_keeps_the_caret(args, scratch):
    session = start_session(scratch, REMEMBERED)
    run = Vlx32(session, args)
    window = session.wait_window(MAIN_TITLE)
    session.wait_active(window)
    # A click near the path field's right end puts the caret after the remembered path.
    px, py = button_centre(session, window, (16, 24, 313, 24))
    session.xdotool("mousemove", "--sync", str(px + 100), str(py), "click", "1")
    # Alt alone goes to the menu bar, Escape comes back; the next key must add to
    # the path, not replace it.
    session.xdotool("key", "alt")
    session.xdotool("key", "Escape")
    session.xdotool("type", "x")
    check(quit_from_menu(session, window, run) == 0, "Quit did not end vlx32 cleanly")
    with open(scratch.settings) as f:
        saved = f.read()
    check("program=/opt/remembered/progx\n" in saved, f"Quit saved {saved!r}, want the path with x added")


def png_rows(path):
    """The rows of an 8-bit RGB PNG as written by harness.xwd_to_png: lists of (r, g, b)."""
    with open(path, "rb") as f:
        data = f.read()
    pos, idat, width = 8, b"", 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width = struct.unpack(">I", body[:4])[0]
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw, stride = zlib.decompress(idat), 1 + 3 * width
    return [[tuple(raw[y + 1 + 3 * x:y + 4 + 3 * x]) for x in range(width)] for y in range(0, len(raw), stride)]


def black_blocks(rows, box, least_width=40, least_height=8):
    """Rows (as y) where a run of near-black pixels at least least_width wide starts a
    block least_height high, inside box = (x, y, width, height): a control left
    unpainted. Text and frame lines never make such a block."""
    x0, y0, width, height = box
    long_runs = []
    for y in range(max(y0, 0), min(y0 + height, len(rows))):
        run = best = 0
        for r, g, b in rows[y][max(x0, 0):x0 + width]:
            run = run + 1 if max(r, g, b) < 24 else 0
            best = max(best, run)
        long_runs.append(y if best >= least_width else None)
    found = []
    for i in range(len(long_runs) - least_height + 1):
        window = long_runs[i:i + least_height]
        if all(y is not None for y in window) and (not found or window[0] > found[-1] + least_height):
            found.append(window[0])
    return found


def browse_type_box_list_is_drawn(args, scratch):
    session = start_session(scratch)
    run = Vlx32(session, args)
    window = session.wait_window(MAIN_TITLE)
    session.wait_active(window)
    # Path field, Tab to Browse, Space presses it.
    session.xdotool("key", "Tab", "space")
    dialog = session.wait_window("Open")
    session.wait_active(dialog)
    x, y, width, height = session.geometry(dialog)
    # The "Files of type" box is the dialog's bottom row; open its list as a user would.
    # Qt 6.4 leaves a one-entry list of a combo box unpainted (black) here.
    session.xdotool("mousemove", "--sync", str(x + width // 3), str(y + height - 29), "click", "1")
    time.sleep(0.7)  # the list's first paint
    shot = os.path.join(args.out_dir, "browse-dialog.png")
    xwd = subprocess.run(["xwd", "-silent", "-root"], env=session.env, capture_output=True, timeout=30,
                         check=True).stdout
    with open(shot, "wb") as f:
        f.write(harness.xwd_to_png(xwd))
    blocks = black_blocks(png_rows(shot), (x, y, width, height))
    check(not blocks, f"black blocks in the file dialog at y = {blocks} (see {shot})")
    session.xdotool("key", "Escape", "Escape")
    harness.wait_until("the dialog to close", lambda: not session.find_windows("Open"), 5.0)
    quit_from_menu(session, window, run)


def keyboard_after_browse_and_return_on_buttons(args, scratch):
    session = start_session(scratch)
    run = Vlx32(session, args)
    window = session.wait_window(MAIN_TITLE)
    session.wait_active(window)

    def browse_opens(key):
        session.xdotool("key", key)
        dialog = harness.wait_until(f"{key} on Browse to open the file dialog",
                                    lambda: (session.find_windows("Open") or [None])[0], 5.0)
        session.wait_active(dialog)

    def dialog_closes():
        harness.wait_until("the file dialog to close", lambda: not session.find_windows("Open"), 5.0)
        session.wait_active(window)

    session.xdotool("key", "Tab")  # path field, then Browse
    browse_opens("space")
    # Typed as a user types it, the completion list open at the Return.
    program = os.path.abspath(args.probe)
    session.xdotool("type", "--delay", "20", program)
    session.xdotool("key", "Return")
    dialog_closes()
    # The keyboard is back on Browse, after each way the dialog closes.
    browse_opens("space")
    session.xdotool("key", "Escape")
    dialog_closes()
    # Return presses the focused button.
    browse_opens("Return")
    session.xdotool("key", "alt+F4")
    dialog_closes()
    browse_opens("KP_Enter")
    session.xdotool("key", "Escape")
    dialog_closes()
    session.xdotool("key", "Tab", "Return")  # Browse, then Normal
    report = take_report(scratch)
    check(report.get("argv0") == program, f"Normal started {report.get('argv0')!r}, not the browsed program")
    harness.check_class(report, "normal")
    # Return and Escape in the path field press nothing.
    session.xdotool("key", "shift+Tab", "shift+Tab", "Return", "KP_Enter", "Escape")
    time.sleep(0.5)  # time for a wrongly pressed button's program to start
    check(not os.path.exists(scratch.report), "Return in the path field started a program")
    check(not session.find_windows("Open"), "Return in the path field pressed Browse")
    check(quit_from_menu(session, window, run) == 0, "Quit did not end vlx32 cleanly")
    with open(scratch.settings) as f:
        saved = f.read()
    check(f"program={program}\n" in saved, f"Quit saved {saved!r}, want the browsed program")


def browse_again_a_typed_folder_replaces_the_name(args, scratch):
    """Browse opens with the field's file in its name box, selected: a folder typed there
    replaces it, and Return takes the dialog to that folder."""
    first, other = scratch.sub("first"), scratch.sub("other")
    for program in (os.path.join(first, "prog"), os.path.join(other, "tool")):
        shutil.copy(args.probe, program)
    session = start_session(scratch, f"[general]\nprogram={first}/prog\n")
    run = Vlx32(session, args)
    window = session.wait_window(MAIN_TITLE)
    session.wait_active(window)
    session.xdotool("key", "Tab", "space")  # Browse
    dialog = harness.wait_until("the file dialog", lambda: (session.find_windows("Open") or [None])[0], 5.0)
    session.wait_active(dialog)
    session.xdotool("type", "--delay", "20", other + "/")
    session.xdotool("key", "Return")
    # In the folder typed, its program by name: the dialog closes with it.
    session.xdotool("type", "--delay", "20", "tool")
    session.xdotool("key", "Return")
    harness.wait_until("the file dialog to close with the program of the folder typed",
                       lambda: not session.find_windows("Open"), 5.0)
    check(quit_from_menu(session, window, run) == 0, "Quit did not end vlx32 cleanly")
    with open(scratch.settings) as f:
        saved = f.read()
    check(f"program={other}/tool\n" in saved, f"Quit saved {saved!r}, want the program of the folder typed")


def browse_as_root_leaves_nothing_in_the_users_home(args, scratch):
    """sudo -E: root with the HOME of a user whose home has no ~/.config yet."""
    if not harness.privileged():
        return "needs root to run with another user's home"
    session = start_session(scratch)
    home = scratch.sub("user-home")
    os.chown(home, 65534, 65534)
    env = {k: v for k, v in session.env.items() if not k.startswith("XDG_") or k == "XDG_RUNTIME_DIR"}
    env["HOME"] = home
    # sudo -E keeps the user's bus address, which root may not use; without one Qt
    # would start a bus of its own (a matter of its own, not of Qt's saved state).
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(scratch.path, "users-bus")
    # A temporary folder of the row's own: another run's vlx32 beside it makes its own.
    tmp = env["TMPDIR"] = scratch.sub("tmp")
    qt_folders = lambda: [n for n in os.listdir(tmp) if n.startswith("vlx32-qt-")]
    log = open(os.path.join(scratch.path, "vlx32.log"), "a")
    proc = harness.spawn([args.vlx32], env=env, stdout=log, stderr=log)
    window = session.wait_window(MAIN_TITLE)
    session.wait_active(window)
    session.xdotool("key", "Tab", "space")  # Browse
    dialog = harness.wait_until("the file dialog", lambda: (session.find_windows("Open") or [None])[0], 5.0)
    session.wait_active(dialog)
    check(len(qt_folders()) == 1, f"Qt's state is not kept in a private folder: {tmp} holds {os.listdir(tmp)}")
    session.xdotool("key", "Escape")
    harness.wait_until("the file dialog to close", lambda: not session.find_windows("Open"), 5.0)
    session.wait_active(window)
    session.xdotool("key", "--clearmodifiers", "ctrl+q")
    rc = proc.wait(10.0)
    check(rc == 0, f"vlx32 exit {rc}")
    roots = []
    for folder, names, files in os.walk(home):
        for name in [folder] + [os.path.join(folder, n) for n in names + files]:
            if os.lstat(name).st_uid != 65534:
                roots.append(os.path.relpath(name, home))
    check(not roots, f"root's files in the user's home: {roots}")
    check(not qt_folders(), f"Qt's private state folder stayed behind: {qt_folders()}")


def close_ends_vlx32_when_the_display_teardown_hangs(args, scratch):
    """The window gone, the process must go too, even where the display connection's
    teardown never returns (seen once on weston, in QWaylandDisplay's destructor)."""
    preload = os.path.join(args.build_dir, "tests", "e2e", "libhanging_disconnect.so")
    session = start_session(scratch)
    env = dict(session.env, LD_PRELOAD=preload)
    # A sanitized build's runtime would refuse to come after the preloaded library.
    env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0").lstrip(":")
    log = open(os.path.join(scratch.path, "vlx32.log"), "a")
    proc = harness.spawn([args.vlx32], env=env, stdout=log, stderr=log)
    window = session.wait_window(MAIN_TITLE)
    session.wait_active(window)
    session.xdotool("type", "--delay", "10", "/typed/before/the/close")
    closed = time.monotonic()
    session.xdotool("key", "--clearmodifiers", "ctrl+q")
    try:
        rc = proc.wait(15.0)
    except subprocess.TimeoutExpired:
        raise harness.Failure("vlx32 still runs 15 s after its window closed")
    print(f"vlx32 ended {time.monotonic() - closed:.1f} s after the close")
    check(rc == 0, f"vlx32 exit {rc}, want 0")
    with open(scratch.settings) as f:
        check("program=/typed/before/the/close\n" in f.read(), "the close did not save the path")


def serve_global_menu_registrar(address):
    """Owns the global menu's registrar name on the bus at `address`, as a desktop
    with a global menu bar does, and answers every call to it with an empty reply,
    from a thread that lives as long as this process."""
    dbus = ctypes.CDLL("libdbus-1.so.3")
    p, u, i = ctypes.c_void_p, ctypes.c_uint, ctypes.c_int
    for name, result, params in [
            ("dbus_connection_open_private", p, [ctypes.c_char_p, p]), ("dbus_bus_register", i, [p, p]),
            ("dbus_bus_request_name", i, [p, ctypes.c_char_p, u, p]),
            ("dbus_connection_read_write", i, [p, i]), ("dbus_connection_pop_message", p, [p]),
            ("dbus_message_get_type", i, [p]), ("dbus_message_new_method_return", p, [p]),
            ("dbus_connection_send", i, [p, p, p]), ("dbus_connection_flush", None, [p]),
            ("dbus_message_unref", None, [p]), ("dbus_error_init", None, [p])]:
        getattr(dbus, name).restype, getattr(dbus, name).argtypes = result, params
    error = ctypes.create_string_buffer(64)  # a DBusError, with room to spare
    dbus.dbus_error_init(error)
    connection = dbus.dbus_connection_open_private(address.encode(), error)
    check(connection and dbus.dbus_bus_register(connection, error), "cannot reach the test's session bus")
    primary_owner, method_call = 1, 1
    check(dbus.dbus_bus_request_name(connection, b"com.canonical.AppMenu.Registrar", 0, error) == primary_owner,
          "cannot own the global menu's name")

    def serve():
        while dbus.dbus_connection_read_write(connection, -1):
            while (message := dbus.dbus_connection_pop_message(connection)):
                if dbus.dbus_message_get_type(message) == method_call:
                    reply = dbus.dbus_message_new_method_return(message)
                    dbus.dbus_connection_send(connection, reply, None)
                    dbus.dbus_message_unref(reply)
                    dbus.dbus_connection_flush(connection)
                dbus.dbus_message_unref(message)

    threading.Thread(target=serve, daemon=True).start()


def menu_bars_stay_in_the_windows_under_a_global_menu(args, scratch):
    session = start_session(scratch)
    address = private_bus(session)
    serve_global_menu_registrar(address)
    session.env["DBUS_SESSION_BUS_ADDRESS"] = address
    run = Vlx32(session, args)
    window = session.wait_window(MAIN_TITLE)
    session.wait_active(window)
    x, y, width, height = session.geometry(window)
    check(height > round(STORED_HEIGHT * width / STORED_WIDTH) + 10,
          f"main window {height} high: its menu bar went to the global menu")
    # Help acts from the bar itself: Alt+H opens the help window, and its own bar's
    # Close (Alt+C) hides it again.
    session.xdotool("key", "--clearmodifiers", "alt+h")
    help_window = session.wait_window(HELP_TITLE)
    session.wait_active(help_window)
    session.xdotool("key", "--clearmodifiers", "alt+c")
    harness.wait_until("Alt+C to hide the help window", lambda: not session.find_windows(HELP_TITLE), 5.0)
    check(quit_from_menu(session, window, run) == 0, "Quit did not end vlx32 cleanly")


def thread_names(pid):
    names = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass  # a thread that ended meanwhile
    return names


def private_bus(session):
    """A bus daemon of the row's own; its address."""
    bus = harness.spawn(["dbus-daemon", "--session", "--nofork", "--print-address=1"], env=session.env,
                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    address = bus.stdout.readline().strip()
    check(address.startswith("unix:"), f"dbus-daemon gave {address!r}")
    return address


def connected_pids(address):
    """The process ids of the connections on the bus at `address`."""
    def ask(*call):
        out = subprocess.run(["dbus-send", f"--bus={address}", "--print-reply", "--dest=org.freedesktop.DBus",
                              "/org/freedesktop/DBus", *call], capture_output=True, text=True, timeout=10)
        return out.stdout if out.returncode == 0 else ""
    pids = set()
    for name in re.findall(r'string "(:[0-9.]+)"', ask("org.freedesktop.DBus.ListNames")):
        answer = re.search(r"uint32 (\d+)", ask("org.freedesktop.DBus.GetConnectionUnixProcessID", f"string:{name}"))
        if answer:
            pids.add(int(answer.group(1)))
    return pids


def window_under(session, args, env):
    """vlx32 with its window up and active under `env`: its process."""
    proc = harness.spawn([args.vlx32], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    session.wait_active(session.wait_window(MAIN_TITLE))
    return proc


def close_window(session, proc):
    """Ends the vlx32 window_under started, and waits until its window is gone."""
    harness.stop(proc)
    harness.wait_until("the window to go", lambda: not session.find_windows(MAIN_TITLE), 5.0)


def no_dbus_thread_where_the_bus_is_disabled(args, scratch):
    """No session bus address (or an empty one, which libdbus takes for none and
    autolaunches a bus for): the window makes no D-Bus connection, so Qt starts no
    D-Bus thread in it."""
    session = start_session(scratch)
    for label, address in (("no address", None), ("an empty address", ""), ("disabled:", "disabled:")):
        env = dict(session.env)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        env.pop("AT_SPI_BUS_ADDRESS", None)
        if address is not None:
            env["DBUS_SESSION_BUS_ADDRESS"] = address
        proc = window_under(session, args, env)
        names = thread_names(proc.pid)
        check("QDBusConnection" not in names, f"{label}: the window runs a D-Bus thread (threads: {sorted(names)})")
        close_window(session, proc)


def the_window_is_on_the_bus_that_is_there(args, scratch):
    """A session bus, or only a bus of AT-SPI's own (AT_SPI_BUS_ADDRESS, as a screen
    reader's set-up gives without a session bus): the window connects to it, where a
    screen reader finds it."""
    session = start_session(scratch)
    for label, variable in (("the session bus", "DBUS_SESSION_BUS_ADDRESS"),
                            ("AT-SPI's bus without a session bus", "AT_SPI_BUS_ADDRESS")):
        address = private_bus(session)
        env = dict(session.env)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        env[variable] = address
        proc = window_under(session, args, env)
        harness.wait_until(f"the window on {label}", lambda: proc.pid in connected_pids(address), 10.0)
        close_window(session, proc)


CASES = {
    "command_line_no_switch_is_idle": command_line_case(None, "idle"),
    "command_line_slash_i_is_idle": command_line_case("/I", "idle"),
    "command_line_slash_n_is_normal": command_line_case("/N", "normal"),
    "command_line_lower_case_h_is_high": command_line_case("/h", "high"),
    "command_line_slash_r_is_real_time": command_line_case("/R", "real-time"),
    "command_line_missing_file_keeps_window_open": missing_file_keeps_window_open,
    "command_line_start_leaves_the_keyboard_alone": command_line_start_leaves_the_keyboard_alone,
    "icewm_command_line_start_leaves_the_keyboard_alone":
        lambda args, scratch: command_line_start_leaves_the_keyboard_alone(args, scratch, "icewm"),
    "started_program_gets_a_startup_id": lambda args, scratch: started_program_gets_a_startup_id(args, scratch, "openbox"),
    "windows_under_openbox": lambda args, scratch: windows_under_a_window_manager(args, scratch, "openbox"),
    "windows_under_icewm": lambda args, scratch: windows_under_a_window_manager(args, scratch, "icewm"),
    "icewm_started_program_gets_a_startup_id":
        lambda args, scratch: started_program_gets_a_startup_id(args, scratch, "icewm"),
    "failed_save_says_so_and_exits_125": failed_save_says_so_and_exits_125,
    "interactive_start_buttons_and_quit": interactive_start_buttons_and_quit,
    "started_program_inherits_what_its_caller_gave": started_program_inherits_what_its_caller_gave,
    "window_as_the_window_system_sees_it": window_as_the_window_system_sees_it,
    "lowered_class_is_said_in_the_window": lowered_class_is_said_in_the_window,
    "failed_start_is_said_in_the_window": failed_start_is_said_in_the_window,
    "window_words_follow_the_locale": window_words_follow_the_locale,
    "alt_then_escape_keeps_the_caret": alt_then_escape_keeps_the_caret,
    "ctrl_q_quits_from_either_window": ctrl_q_quits_from_either_window,
    "no_maximise_under_icewm": no_maximise_under_icewm,
    "a_dropped_file_fills_the_path_field": a_dropped_file_fills_the_path_field,
    "an_application_starts_from_the_window": an_application_starts_from_the_window,
    "browse_as_root_leaves_nothing_in_the_users_home": browse_as_root_leaves_nothing_in_the_users_home,
    "close_ends_vlx32_when_the_display_teardown_hangs": close_ends_vlx32_when_the_display_teardown_hangs,
    "help_by_f1_and_escape": help_by_f1_and_escape,
    "windows_fit_the_screen_under_openbox": lambda a, s: windows_fit_the_screen(a, s, "openbox"),
    "windows_fit_the_screen_under_icewm": lambda a, s: windows_fit_the_screen(a, s, "icewm"),
    "browse_type_box_list_is_drawn": browse_type_box_list_is_drawn,
    "keyboard_after_browse_and_return_on_buttons": keyboard_after_browse_and_return_on_buttons,
    "browse_again_a_typed_folder_replaces_the_name": browse_again_a_typed_folder_replaces_the_name,
    "menu_bars_stay_in_the_windows_under_a_global_menu": menu_bars_stay_in_the_windows_under_a_global_menu,
    "no_dbus_thread_where_the_bus_is_disabled": no_dbus_thread_where_the_bus_is_disabled,
    "the_window_is_on_the_bus_that_is_there": the_window_is_on_the_bus_that_is_there,
}

if __name__ == "__main__":
    raise SystemExit(harness.main(CASES, __doc__))
