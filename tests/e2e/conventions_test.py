"""vlx32 as a command-line tool: --help and --version, the exit status, and the one
line on standard error that says what became of a start, with a window or without."""

import os
import re
import resource
import shutil
import signal
import subprocess
import time
import types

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
        ("short_version", ["-V"], NO_DISPLAY, version),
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
    for piece in ("/I", "/N", "/H", "/R", "-V, --version", "Exit status", "125", "126", "127"):
        check(piece in help_text, f"the usage does not mention {piece!r}")


def a_file_named_like_an_option_is_the_program(args, scratch):
    folder = scratch.sub("options")
    for name in ("--help", "-h", "--version", "-V"):
        os.symlink(args.probe, os.path.join(folder, name))
    for name in ("--help", "-h", "--version", "-V"):
        if os.path.exists(scratch.report):
            os.remove(scratch.report)
        env = harness.clean_env(scratch)
        result = subprocess.run([args.vlx32, name, "/N"], env=env, cwd=folder, capture_output=True, text=True,
                                timeout=10, stdin=subprocess.DEVNULL)
        check(result.returncode == 0, f"{name}: exit {result.returncode}, stderr {result.stderr!r}")
        check(result.stdout == "", f"{name}: printed {result.stdout!r} instead of starting the file")
        report = harness.read_report(scratch.report)
        check(report.get("argv0") == name, f"{name}: started {report.get('argv0')!r}")


def help_into_a_full_or_closed_output(args, scratch):
    # (row name, parameter, standard output, the reason the one line on stderr gives)
    rows = [
        ("help_into_a_full_disk", "--help", "full", "No space left on device"),
        ("version_into_a_full_disk", "--version", "full", "No space left on device"),
        ("help_with_output_closed", "-h", "closed", "Bad file descriptor"),
        ("version_with_output_closed", "-V", "closed", "Bad file descriptor"),
    ]
    for name, param, out, reason in rows:
        with open("/dev/full", "w") as full:
            result = subprocess.run([args.vlx32, param], env=harness.clean_env(scratch),
                                    stdout=full if out == "full" else subprocess.DEVNULL,
                                    preexec_fn=None if out == "full" else lambda: os.close(1),
                                    stderr=subprocess.PIPE, text=True, timeout=10, stdin=subprocess.DEVNULL)
        check(result.returncode == 125, f"{name}: exit {result.returncode}, want 125")
        check_lines(name, result.stderr, [[f"vlx32: write error: {reason}"]])


def scripts(scratch):
    """Files that exist but do not run, each named after what is wrong with it."""
    made = {}
    for name, text, mode in (
            ("notes.txt", "not a program\n", 0o644),
            ("no-hash-bang", "echo runnable text without a #! line\n", 0o755),
            ("missing-interpreter", "#!/nonexistent/bin/sh\necho hi\n", 0o755),
            ("crlf-hash-bang", "#!/bin/sh\r\necho hi\r\n", 0o755)):
        made[name] = os.path.join(scratch.path, name)
        with open(made[name], "w", newline="") as f:
            f.write(text)
        os.chmod(made[name], mode)
    return made


def at_nice_5():
    os.nice(5)  # what a start that names no class inherits, told apart from every class


def exit_status_and_one_line(args, scratch):
    made = scripts(scratch)
    unknown = "switch not understood (not /I, /N, /H or /R); the program gets no priority class"
    # (row name, parameters, exit status, pieces of each stderr line, the probe's nice or None)
    rows = [
        # Up from nice 5 needs the right to raise.
        ("started", [args.probe, "/N"], 0, [], "0" if harness.has(harness.RAISE_CLASSES) else None),
        ("started_idle_without_switch", [args.probe], 0, [], None),
        ("unknown_switch_names_no_class", [args.probe, "/X"], 0, [[f"vlx32: /X: {unknown}"]], "5"),
        ("h_without_slash_names_no_class", [args.probe, "H"], 0, [[f"vlx32: H: {unknown}"]], "5"),
        ("no_right_to_run_it", [made["notes.txt"], "/N"], 126,
         [[f"vlx32: {made['notes.txt']}: not started: Permission denied: this user may not run the file"]], None),
        ("not_a_program", [made["no-hash-bang"], "/H"], 126,
         [[f"vlx32: {made['no-hash-bang']}: not started: Exec format error"]], None),
        ("interpreter_missing", [made["missing-interpreter"]], 127,
         [[f"vlx32: {made['missing-interpreter']}: not started: interpreter /nonexistent/bin/sh: "
           "No such file or directory"]], None),
        ("hash_bang_line_ends_in_carriage_return", [made["crlf-hash-bang"], "/N"], 127,
         [[f"vlx32: {made['crlf-hash-bang']}: not started: interpreter \"/bin/sh\\r\": No such file or directory",
           "carriage return"]], None),
    ]
    for mode, extra in (("without_window", NO_DISPLAY), ("with_window", OFFSCREEN)):
        for name, params, want_rc, want_lines, nice in rows:
            if os.path.exists(scratch.report):
                os.remove(scratch.report)
            result, _ = run_vlx32(args, scratch, *params, extra_env=extra, preexec_fn=at_nice_5)
            row = f"{mode}.{name}"
            check(result.returncode == want_rc, f"{row}: exit {result.returncode}, want {want_rc}")
            check_lines(row, result.stderr, want_lines)
            if want_rc == 0:
                report = harness.read_report(scratch.report)
                check(nice is None or (report.get("policy"), report.get("nice")) == ("other", nice),
                      f"{row}: the probe runs policy {report.get('policy')} nice {report.get('nice')}, want nice {nice}")
            else:
                check(not os.path.exists(scratch.report), f"{row}: a program was started")


def no_program_file(scratch):
    """First parameters that name no program file: (row name, path, status, what the line says)."""
    folder = scratch.sub("folder")
    loop = os.path.join(scratch.path, "loop")
    os.symlink(loop + "-back", loop)
    os.symlink(loop, loop + "-back")
    gone = os.path.join(scratch.path, "gone")
    return [
        ("no_such_file", gone, 127, f"vlx32: {gone}: no such file"),
        ("folder", folder, 126, f"vlx32: {folder}: is a folder"),
        ("link_loop", loop, 126, f"vlx32: {loop}: the symbolic links on the way form a loop"),
    ]


def no_program_file_without_a_window(args, scratch):
    for name, path, want_rc, line in no_program_file(scratch):
        result, _ = run_vlx32(args, scratch, path, "/N")
        check(result.returncode == want_rc, f"{name}: exit {result.returncode}, want {want_rc}")
        check_lines(name, result.stderr, [[line], ["vlx32: cannot open a window: "]])


AS_NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all", "--bounding-set=-all"]


def no_rights():
    resource.setrlimit(resource.RLIMIT_NICE, (0, 0))
    resource.setrlimit(resource.RLIMIT_RTPRIO, (0, 0))


def nobody_behind_a_folder_they_may_not_search(args, scratch):
    """(argv that runs vlx32 on a program as nobody, the program, its folder)."""
    os.chmod(scratch.path, 0o755)
    private = scratch.sub("private")
    os.chmod(private, 0o700)
    program = os.path.join(private, "prog")
    shutil.copy(args.probe, program)
    return AS_NOBODY + [args.vlx32, program, "/N"], program, private


def folder_nobody_may_search(args, scratch):
    if skip := harness.needs_root("to run vlx32 as a user without the right", harness.BECOME_OTHER_USERS):
        return skip
    argv, program, private = nobody_behind_a_folder_they_may_not_search(args, scratch)
    result = subprocess.run(argv, env=harness.clean_env(scratch), capture_output=True, text=True, timeout=10,
                            stdin=subprocess.DEVNULL)
    check(result.returncode == 126, f"exit {result.returncode}, want 126; stderr {result.stderr!r}")
    check_lines("folder_nobody_may_search", result.stderr,
                [[f"vlx32: {program}: the folder {private} may not be searched"], ["vlx32: cannot open a window: "]])


def stderr_that_nobody_reads(args, scratch):
    # A lowered start writes its line into a pipe whose reader has gone: vlx32 must
    # not die of SIGPIPE, and the program it started must still get the signal's default.
    if skip := harness.needs_root("to run vlx32 as a user without the right", harness.BECOME_OTHER_USERS):
        return skip
    os.chmod(scratch.path, 0o777)
    for mode, extra in (("without_window", NO_DISPLAY), ("with_window", OFFSCREEN)):
        if os.path.exists(scratch.report):
            os.remove(scratch.report)
        env = harness.clean_env(scratch)
        env.update(extra)
        read_end, write_end = os.pipe()
        os.close(read_end)
        result = subprocess.run(AS_NOBODY + [args.vlx32, args.probe, "/H"], env=env, stdout=subprocess.DEVNULL,
                                stderr=write_end, timeout=10, stdin=subprocess.DEVNULL, preexec_fn=no_rights)
        os.close(write_end)
        check(result.returncode == 0, f"{mode}: vlx32 exit {result.returncode}, want 0 (-13 is SIGPIPE)")
        report = harness.read_report(scratch.report)
        check(report.get("nice") == "0", f"{mode}: the probe runs at nice {report.get('nice')}: the start was not lowered")
        sigpipe = 1 << (signal.SIGPIPE - 1)
        for field in ("sigign", "sigblk"):
            check(int(report.get(field, "0"), 16) & sigpipe == 0, f"{mode}: the program has SIGPIPE in {field}")


def closed_standard_descriptors(args, scratch):
    # Started with 0, 1 and 2 closed, vlx32 must not hand the program one of its own
    # descriptors (a Qt event fd, the X connection) in their place.
    def close_all():
        for fd in (0, 1, 2):
            os.close(fd)

    for mode, extra in (("without_window", NO_DISPLAY), ("with_window", OFFSCREEN)):
        if os.path.exists(scratch.report):
            os.remove(scratch.report)
        env = harness.clean_env(scratch)
        env.update(extra)
        result = subprocess.run([args.vlx32, args.probe, "/N"], env=env, timeout=10, preexec_fn=close_all)
        check(result.returncode == 0, f"{mode}: exit {result.returncode}, want 0")
        stdio = harness.read_report(scratch.report).get("stdio")
        check(stdio == "/dev/null,/dev/null,/dev/null", f"{mode}: the program got {stdio} as 0, 1 and 2")


def no_program_file_with_a_window(args, scratch):
    # The window stays in interactive mode and shows nothing of it; the line goes to
    # standard error once, and a later Quit exits as the start without a window does.
    from window_test import MAIN_TITLE, Vlx32, quit_from_menu
    session = harness.XSession(scratch)
    log = os.path.join(scratch.path, "vlx32.log")
    for name, path, want_rc, line in no_program_file(scratch):
        open(log, "w").close()
        run = Vlx32(session, args, path, "/H")
        window = session.wait_window(MAIN_TITLE)
        session.xdotool("windowactivate", "--sync", str(window))
        time.sleep(1.0)  # room for a box that must not come
        check(session.find_windows("vlx32") == [], f"{name}: a box was shown")
        rc = quit_from_menu(session, window, run)
        check(rc == want_rc, f"{name}: exit {rc} after Quit, want {want_rc}")
        with open(log) as f:
            own = "".join(line for line in f if line.startswith("vlx32: "))
        check_lines(name, own, [[line]])


def folder_nobody_may_search_with_a_window(args, scratch):
    if skip := harness.needs_root("to run vlx32 as a user without the right", harness.BECOME_OTHER_USERS):
        return skip
    from window_test import MAIN_TITLE, quit_from_menu
    session = harness.XSession(scratch)
    argv, program, private = nobody_behind_a_folder_they_may_not_search(args, scratch)
    log = os.path.join(scratch.path, "vlx32.log")
    with open(log, "w") as out:
        run = harness.spawn(argv, env=session.env, stdout=out, stderr=out)
    window = session.wait_window(MAIN_TITLE)
    rc = quit_from_menu(session, window, types.SimpleNamespace(proc=run))
    check(rc == 126, f"exit {rc} after Quit, want 126")
    with open(log) as f:
        own = "".join(line for line in f if line.startswith("vlx32: "))
    check_lines("folder_nobody_may_search_with_a_window", own,
                [[f"vlx32: {program}: the folder {private} may not be searched"]])


def failed_save_with_a_window(args, scratch):
    # The settings cannot be written (a file where their folder should be): Quit shows
    # the box, and vlx32 then exits 125.
    from window_test import MAIN_TITLE, Vlx32
    session = harness.XSession(scratch)
    blocker = os.path.join(scratch.path, "not-a-folder")
    open(blocker, "w").close()
    session.env["XDG_CONFIG_HOME"] = blocker
    run = Vlx32(session, args)
    window = session.wait_window(MAIN_TITLE)
    session.xdotool("windowactivate", "--sync", str(window))
    session.xdotool("type", "changed")
    session.xdotool("key", "--clearmodifiers", "alt+f", "q")
    box = session.wait_window("vlx32")
    session.xdotool("windowactivate", "--sync", str(box))
    session.xdotool("key", "Return")
    rc = run.wait_exit()
    check(rc == 125, f"exit {rc} after a failed save, want 125")


def lowered_class_is_said(args, scratch):
    if skip := harness.needs_root("to run vlx32 as a user without the right", harness.BECOME_OTHER_USERS):
        return skip
    os.chmod(scratch.path, 0o777)
    env = harness.clean_env(scratch)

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
        argv = AS_NOBODY + [args.vlx32, args.probe, switch]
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
        "help_into_a_full_or_closed_output": help_into_a_full_or_closed_output,
        "exit_status_and_one_line": exit_status_and_one_line,
        "no_program_file_without_a_window": no_program_file_without_a_window,
        "folder_nobody_may_search": folder_nobody_may_search,
        "stderr_that_nobody_reads": stderr_that_nobody_reads,
        "closed_standard_descriptors": closed_standard_descriptors,
        "no_program_file_with_a_window": no_program_file_with_a_window,
        "folder_nobody_may_search_with_a_window": folder_nobody_may_search_with_a_window,
        "failed_save_with_a_window": failed_save_with_a_window,
        "lowered_class_is_said": lowered_class_is_said,
    }, __doc__))
