"""vlx32 as a command-line tool: --help and --version, the exit status, and the one
line on standard error that says what became of a start, with a window or without."""

import os
import re
import resource
import shutil
import subprocess
import time

import harness
from harness import check
from headless_test import check_lines, run_vlx32

NO_DISPLAY = {}
OFFSCREEN = {"QT_QPA_PLATFORM": "offscreen"}  # a window that runs its countdown


def project_version(args):
    with open(os.path.join(args.build_dir, "CMakeCache.txt")) as f:
        found = re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.+)$", f.read(), re.M)
    check(found, "no project version in CMakeCache.txt")
    return found.group(1)


def help_and_version(args, scratch):
    version = f"vlx32 {project_version(args)}\n"
    # (row name, parameters, extra environment, what standard output must hold)
    rows = [
        ("long_help", ["--help"], NO_DISPLAY, "Usage: vlx32 [PROGRAM [/I | /N | /H | /R]]"),
        ("short_help", ["-h"], NO_DISPLAY, "Usage: vlx32"),
        ("help_with_a_display", ["--help"], OFFSCREEN, "Usage: vlx32"),
        ("help_before_a_switch", ["--help", "/N"], NO_DISPLAY, "Usage: vlx32"),
        ("version", ["--version"], NO_DISPLAY, version),
    ]
    for name, params, extra, want in rows:
        result, took = run_vlx32(args, scratch, *params, extra_env=extra)
        check(result.returncode == 0, f"{name}: exit {result.returncode}, want 0")
        check(want in result.stdout, f"{name}: stdout {result.stdout!r} lacks {want!r}")
        check(result.stderr == "", f"{name}: stderr {result.stderr!r}, want nothing")
        check(took < 2.0, f"{name}: took {took:.2f} s: a window was opened")
    result, _ = run_vlx32(args, scratch, "--version")
    check(result.stdout == version, f"--version printed {result.stdout!r}, want {version!r}")
    help_text = run_vlx32(args, scratch, "--help")[0].stdout
    for piece in ("/I", "/N", "/H", "/R", "--version", "Exit status"):
        check(piece in help_text, f"the usage does not mention {piece!r}")


def a_file_named_like_an_option_is_the_program(args, scratch):
    folder = scratch.sub("options")
    for name in ("--help", "-h", "--version"):
        os.symlink(args.probe, os.path.join(folder, name))
    for name in ("--help", "-h", "--version"):
        if os.path.exists(scratch.report):
            os.remove(scratch.report)
        env = harness.clean_env(scratch)
        result = subprocess.run([args.vlx32, name, "/N"], env=env, cwd=folder, capture_output=True, text=True,
                                timeout=10, stdin=subprocess.DEVNULL)
        check(result.returncode == 0, f"{name}: exit {result.returncode}, stderr {result.stderr!r}")
        check(result.stdout == "", f"{name}: printed {result.stdout!r} instead of starting the file")
        report = harness.read_report(scratch.report)
        check(report.get("argv0") == name, f"{name}: started {report.get('argv0')!r}")


def exit_status_and_one_line(args, scratch):
    text = os.path.join(scratch.path, "notes.txt")
    with open(text, "w") as f:
        f.write("not a program\n")
    bare = os.path.join(scratch.path, "no-interpreter")
    with open(bare, "w") as f:
        f.write("echo runnable text without a #! line\n")
    os.chmod(bare, 0o755)
    gone = os.path.join(scratch.path, "gone")
    # (row name, parameters, exit status, pieces of each stderr line)
    rows = [
        ("started", [args.probe, "/N"], 0, []),
        ("started_idle_without_switch", [args.probe], 0, []),
        ("no_right_to_run_it", [text, "/N"], 1, [[f"vlx32: {text}: not started: Permission denied"]]),
        ("not_a_program", [bare, "/H"], 1, [[f"vlx32: {bare}: not started: Exec format error"]]),
    ]
    for mode, extra in (("without_window", NO_DISPLAY), ("with_window", OFFSCREEN)):
        for name, params, want_rc, want_lines in rows:
            if os.path.exists(scratch.report):
                os.remove(scratch.report)
            result, _ = run_vlx32(args, scratch, *params, extra_env=extra)
            row = f"{mode}.{name}"
            check(result.returncode == want_rc, f"{row}: exit {result.returncode}, want {want_rc}")
            check_lines(row, result.stderr, want_lines)
            if want_rc == 0:
                harness.read_report(scratch.report)
    result, _ = run_vlx32(args, scratch, gone, "/N")
    check(result.returncode == 1, f"without_window.no_such_file: exit {result.returncode}, want 1")
    check_lines("without_window.no_such_file", result.stderr,
                [[f"vlx32: {gone}: no such file; the search path is not used"], ["cannot open a window"]])


def no_such_file_with_a_window(args, scratch):
    # The window stays in interactive mode and shows nothing of it; the line goes to
    # standard error once, and a later Quit still says the command line's start failed.
    from window_test import MAIN_TITLE, Vlx32, quit_from_menu
    session = harness.XSession(scratch)
    gone = os.path.join(scratch.path, "gone")
    run = Vlx32(session, args, gone, "/H")
    window = session.wait_window(MAIN_TITLE)
    session.xdotool("windowactivate", "--sync", str(window))
    time.sleep(1.0)  # room for a box that must not come
    check(session.find_windows("vlx32") == [], "a box was shown")
    rc = quit_from_menu(session, window, run)
    check(rc == 1, f"exit {rc} after Quit, want 1: the command line's program was not started")
    with open(os.path.join(scratch.path, "vlx32.log")) as f:
        own = "".join(line for line in f if line.startswith("vlx32: "))
    check_lines("no_such_file_with_a_window", own, [[f"vlx32: {gone}: no such file; the search path is not used"]])


def lowered_class_is_said(args, scratch):
    if not harness.privileged() or not shutil.which("setpriv"):
        return "needs root and setpriv to run vlx32 as a user without the right"
    os.chmod(scratch.path, 0o777)
    env = harness.clean_env(scratch)

    def no_rights():
        resource.setrlimit(resource.RLIMIT_NICE, (0, 0))
        resource.setrlimit(resource.RLIMIT_RTPRIO, (0, 0))

    # (row name, switch, the class it gets, pieces of each stderr line)
    rows = [
        ("high_becomes_normal", "/H", "normal", [["started with normal priority at nice 0: no right to high priority"]]),
        ("real_time_becomes_normal", "/R", "normal",
         [["started with normal priority at nice 0: no right to real-time priority"]]),
        ("normal_stays_normal", "/N", "normal", []),
    ]
    for name, switch, cls, want_lines in rows:
        if os.path.exists(scratch.report):
            os.remove(scratch.report)
        argv = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all",
                "--bounding-set=-all", args.vlx32, args.probe, switch]
        result = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=10,
                                stdin=subprocess.DEVNULL, preexec_fn=no_rights)
        check(result.returncode == 0, f"{name}: exit {result.returncode}; stderr {result.stderr!r}")
        report = harness.read_report(scratch.report)
        check(report.get("nice") == "0" and report.get("policy") == "other",
              f"{name}: the probe runs policy {report.get('policy')} nice {report.get('nice')}, want {cls}")
        check_lines(name, result.stderr, [[f"vlx32: {args.probe}: ", *pieces] for pieces in want_lines])


if __name__ == "__main__":
    raise SystemExit(harness.main({
        "help_and_version": help_and_version,
        "a_file_named_like_an_option_is_the_program": a_file_named_like_an_option_is_the_program,
        "exit_status_and_one_line": exit_status_and_one_line,
        "no_such_file_with_a_window": no_such_file_with_a_window,
        "lowered_class_is_said": lowered_class_is_said,
    }, __doc__))
