"""vlx32 in a real X server with a window manager, driven by real input events."""

import os
import subprocess
import time

import harness
from harness import check

MAIN_TITLE = "Dorvath Velarix 32, Vers. 1.01"
HELP_TITLE = "VLX Help"
CLIENT_WIDTH, CLIENT_HEIGHT = 342, 156  # 427 x 195 stored at 120 dpi, shown at 96
REMEMBERED = "[general]\nprogram=/opt/remembered/prog\n"


class Vlx32:
    """One run of vlx32 on the session's display."""

    def __init__(self, session, args, *params):
        self.session = session
        self.log = open(os.path.join(session.scratch.path, "vlx32.log"), "a")
        self.proc = harness.spawn([args.vlx32, *params], env=session.env, stdout=self.log, stderr=self.log)

    def wait_exit(self, timeout=15.0):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise harness.Failure(f"vlx32 still running after {timeout:g} s")


def start_session(scratch, settings=None):
    if settings is not None:
        with open(scratch.settings, "w") as f:
            f.write(settings)
    return harness.XSession(scratch)


def require_class(cls):
    if not harness.privileged():
        return "needs root (CAP_SYS_NICE) for the full table"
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
        report = harness.read_report(scratch.report)
        rc = run.wait_exit()
        exited = time.time()
        started = os.stat(scratch.report).st_mtime  # the probe writes its report as it starts
        harness.check_class(report, cls)
        check(rc == 0, f"vlx32 exit {rc}, want 0")
        after = exited - started
        print(f"vlx32 exited {after:.2f} s after the probe started")
        check(2.0 <= after <= 4.5, f"vlx32 exited {after:.2f} s after the probe started, want 2 to 4.5 s")
        with open(scratch.settings) as f:
            kept = f.read()
        check(kept == REMEMBERED, f"settings file now {kept!r}, want it kept as {REMEMBERED!r}")
    return case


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


def missing_file_keeps_window_open(args, scratch):
    session = start_session(scratch, REMEMBERED)
    run = Vlx32(session, args, os.path.join(scratch.path, "gone"), "/H")
    window = session.wait_window(MAIN_TITLE)
    # Longer than any automatic close could take.
    time.sleep(5.0)
    check(run.proc.poll() is None, f"vlx32 exited by itself with {run.proc.returncode}")
    check(session.find_windows(MAIN_TITLE) == [window], "the main window is gone")
    rc = quit_from_menu(session, window, run)
    check(rc == 1, f"Quit ended vlx32 with {rc}, want 1: the command line's program was not started")
    check(not os.path.exists(scratch.report), "a program was started")
    with open(scratch.settings) as f:
        check(f.read() == REMEMBERED, "the settings file changed")


def button_centre(session, window, stored):
    """Screen position of a control's centre from its stored layout (x, y, w, h at 120 dpi)."""
    x, y, width, height = session.geometry(window)
    menu_bar = height - CLIENT_HEIGHT
    sx, sy, sw, sh = (v * 0.8 for v in stored)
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


def window_as_the_window_system_sees_it(args, scratch):
    session = start_session(scratch)
    run = Vlx32(session, args)
    window = session.wait_window(MAIN_TITLE)
    session.wait_active(window)

    title = session.prop(window, "_NET_WM_NAME")
    check(f'"{MAIN_TITLE}"' in title, f"_NET_WM_NAME {title.strip()}")
    x, y, width, height = session.geometry(window)
    check(width == CLIENT_WIDTH and height > CLIENT_HEIGHT,
          f"main window {width} x {height}, want {CLIENT_WIDTH} wide and {CLIENT_HEIGHT} plus the menu bar high")
    hints = session.prop(window, "WM_NORMAL_HINTS")
    check(f"minimum size: {width} by {height}" in hints and f"maximum size: {width} by {height}" in hints,
          f"size hints do not fix the size:\n{hints}")
    actions = session.prop(window, "_NET_WM_ALLOWED_ACTIONS")
    for forbidden in ("_NET_WM_ACTION_RESIZE", "_NET_WM_ACTION_MAXIMIZE_HORZ", "_NET_WM_ACTION_MAXIMIZE_VERT"):
        check(forbidden not in actions, f"the window manager allows {forbidden}")
    check("_NET_WM_ACTION_MINIMIZE" in actions, "the window cannot be minimised")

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
    session.screenshot(help_window, os.path.join(args.out_dir, "help-window.png"))
    session.xdotool("key", "F10")
    harness.wait_until("F10 to hide the help window", lambda: not session.find_windows(HELP_TITLE), 5.0)
    check(session.find_windows(MAIN_TITLE) == [window], "the main window went with the help window")
    check(run.proc.poll() is None, "vlx32 ended with the help window")
    quit_from_menu(session, window, run)


CASES = {
    "command_line_no_switch_is_idle": command_line_case(None, "idle"),
    "command_line_slash_i_is_idle": command_line_case("/I", "idle"),
    "command_line_slash_n_is_normal": command_line_case("/N", "normal"),
    "command_line_lower_case_h_is_high": command_line_case("/h", "high"),
    "command_line_slash_r_is_real_time": command_line_case("/R", "real-time"),
    "command_line_missing_file_keeps_window_open": missing_file_keeps_window_open,
    "interactive_start_buttons_and_quit": interactive_start_buttons_and_quit,
    "window_as_the_window_system_sees_it": window_as_the_window_system_sees_it,
}

if __name__ == "__main__":
    raise SystemExit(harness.main(CASES, __doc__))
