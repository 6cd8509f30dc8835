"""vlx32 where no window can be opened: command-line mode still starts the program,
interactive mode says why it cannot run and exits 125; Qt never gets to abort the process."""

import os
import signal
import socket
import struct
import subprocess
import time

import harness
from harness import check


def run_vlx32(args, scratch, *params, extra_env=None, timeout=10, preexec_fn=None):
    env = harness.clean_env(scratch)
    env.update(extra_env or {})
    started = time.monotonic()
    result = subprocess.run([args.vlx32, *params], env=env, capture_output=True, text=True,
                            timeout=timeout, stdin=subprocess.DEVNULL, preexec_fn=preexec_fn)
    check(result.returncode >= 0, f"vlx32 {' '.join(params)}: killed by signal {-result.returncode}")
    return result, time.monotonic() - started


def check_lines(name, stderr, want_lines):
    """Each line of stderr holds its pieces, and there are no other lines."""
    lines = stderr.splitlines()
    check(len(lines) == len(want_lines), f"{name}: stderr {stderr!r}, want {len(want_lines)} line(s)")
    for line, pieces in zip(lines, want_lines):
        for piece in pieces:
            check(piece in line, f"{name}: {line!r} does not say {piece!r}")


def dead_display():
    """A display number with no X server behind it."""
    for n in range(990, 900, -1):
        if not os.path.exists(f"/tmp/.X11-unix/X{n}"):
            return f":{n}"
    raise harness.Failure("no free display number")


# (row name, switch or None, class the probe must run in)
SWITCHES = [
    ("no_switch_is_idle", None, "idle"),
    ("slash_i_is_idle", "/I", "idle"),
    ("slash_n_is_normal", "/N", "normal"),
    ("lower_case_h_is_high", "/h", "high"),
    ("slash_r_is_real_time", "/R", "real-time"),
]


def command_line_starts_in_class(args, scratch):
    if skip := harness.needs_root("for the full table", harness.RAISE_CLASSES):
        return skip
    realtime = harness.may_use_realtime()
    for name, switch, cls in SWITCHES:
        if cls == "real-time" and not realtime:
            print(f"{name}: skipped, the machine refuses SCHED_RR even to root")
            continue
        if os.path.exists(scratch.report):
            os.remove(scratch.report)
        params = [args.probe] + ([switch] if switch else [])
        result, _ = run_vlx32(args, scratch, *params)
        check(result.returncode == 0, f"{name}: exit {result.returncode}, want 0; stderr {result.stderr!r}")
        report = harness.read_report(scratch.report)
        try:
            harness.check_class(report, cls)
        except harness.Failure as failure:
            raise harness.Failure(f"{name}: {failure}")
        check(not os.path.exists(scratch.settings), f"{name}: the settings file was written")


def says_why_with_the_exit_status(args, scratch):
    text = os.path.join(scratch.path, "notes.txt")
    with open(text, "w") as f:
        f.write("not a program\n")
    display = dead_display()
    gone = os.path.join(scratch.path, "gone")
    window = "vlx32: cannot open a window: "
    # (row name, parameters, extra environment, exit status, the pieces each line of stderr must hold)
    rows = [
        ("interactive_without_any_display", [], {}, 125, [[window, "neither DISPLAY nor WAYLAND_DISPLAY"]]),
        ("missing_program_is_interactive", [gone, "/N"], {}, 127,
         [[f"vlx32: {gone}: no such file"],
          [window, "neither DISPLAY nor WAYLAND_DISPLAY"]]),
        ("display_that_refuses_connection", [], {"DISPLAY": display}, 125, [[window, f"DISPLAY={display}"]]),
        ("wayland_socket_that_is_missing", [], {"WAYLAND_DISPLAY": "wayland-77"}, 125,
         [[window, "WAYLAND_DISPLAY=wayland-77"]]),
        ("launch_that_fails_says_why", [text], {}, 126, [[f"vlx32: {text}: not started: Permission denied"]]),
        ("dead_display_still_starts_the_program", [args.probe, "/N"], {"DISPLAY": display}, 0, []),
    ]
    for name, params, extra, want_rc, want_lines in rows:
        if os.path.exists(scratch.report):
            os.remove(scratch.report)
        result, _ = run_vlx32(args, scratch, *params, extra_env=extra)
        check(result.returncode == want_rc, f"{name}: exit {result.returncode}, want {want_rc}")
        check_lines(name, result.stderr, want_lines)
        if want_rc == 0:
            harness.read_report(scratch.report)
        else:
            check(not os.path.exists(scratch.report), f"{name}: a program was started")


def named_platform_is_respected(args, scratch):
    # With QT_QPA_PLATFORM named, vlx32 runs its window there, countdown included.
    result, took = run_vlx32(args, scratch, args.probe, "/N", extra_env={"QT_QPA_PLATFORM": "offscreen"})
    check(result.returncode == 0, f"exit {result.returncode}; stderr {result.stderr!r}")
    harness.read_report(scratch.report)
    check(took >= 2.0, f"vlx32 exited after {took:.2f} s, before the window's countdown could close it")


BOUND = 3.0  # seconds a display has to answer before vlx32 goes on without it
SLACK = 2.5  # for a loaded machine and the sanitizer build


def start_xvfb(scratch, auth=None):
    """An Xvfb of its own; returns (process, ":N")."""
    read_end, write_end = os.pipe()
    argv = ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-noreset"]
    if auth:
        argv += ["-auth", auth]
    proc = harness.spawn(argv, env=dict(os.environ), pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                         stderr=open(os.path.join(scratch.path, "xvfb.log"), "a"))
    os.close(write_end)
    with os.fdopen(read_end) as f:
        number = f.readline().strip()
    check(number.isdigit(), "Xvfb did not report a display number (see xvfb.log)")
    return proc, ":" + number


def cookie_file(path, number, cookie):
    """A cookie file with one MIT-MAGIC-COOKIE-1 entry for this host, as xauth writes it."""
    def counted(data):
        return struct.pack(">H", len(data)) + data
    with open(path, "wb") as f:
        f.write(struct.pack(">H", 256) + counted(socket.gethostname().encode()) + counted(number.encode())
                + counted(b"MIT-MAGIC-COOKIE-1") + counted(cookie))


def display_that_never_answers(args, scratch):
    # A stopped X server, one that refuses us, a compositor socket nobody serves, and
    # named platforms that cannot start: the command line starts its program anyway.
    stopped, stopped_display = start_xvfb(scratch)
    cookie = os.urandom(16)
    guarded_auth = os.path.join(scratch.path, "server.auth")
    cookie_file(guarded_auth, "0", cookie)  # the server reads only the cookie
    guarded, guarded_display = start_xvfb(scratch, guarded_auth)
    silent = socket.socket(socket.AF_UNIX)
    silent.bind(os.path.join(scratch.runtime, "wayland-silent"))
    silent.listen(8)  # never accepted: the kernel completes the connection, nobody answers
    os.kill(stopped.pid, signal.SIGSTOP)
    try:
        # (row name, extra environment, what the interactive line must name)
        rows = [
            ("stopped_x_server", {"DISPLAY": stopped_display},
             f"DISPLAY={stopped_display}: the X server did not answer within 3 s"),
            ("stopped_x_server_named", {"DISPLAY": stopped_display, "QT_QPA_PLATFORM": "xcb"},
             f"QT_QPA_PLATFORM=xcb: DISPLAY={stopped_display}: the X server did not answer within 3 s"),
            ("x_server_that_refuses_us", {"DISPLAY": guarded_display},
             f"DISPLAY={guarded_display}: the X server refuses the connection"),
            ("wayland_socket_nobody_serves", {"WAYLAND_DISPLAY": "wayland-silent"},
             "WAYLAND_DISPLAY=wayland-silent: the compositor did not answer within 3 s"),
            ("wayland_platform_without_compositor", {"QT_QPA_PLATFORM": "wayland"}, "QT_QPA_PLATFORM=wayland: "),
        ]
        for name, extra, reason in rows:
            if os.path.exists(scratch.report):
                os.remove(scratch.report)
            result, took = run_vlx32(args, scratch, args.probe, "/N", extra_env=extra)
            print(f"{name}: command line exits {result.returncode} after {took:.2f} s")
            check(result.returncode == 0, f"{name}: exit {result.returncode}, want 0; stderr {result.stderr!r}")
            check(result.stderr == "", f"{name}: stderr {result.stderr!r}, want nothing")
            harness.read_report(scratch.report, timeout=1.0)
            check(took <= BOUND + SLACK, f"{name}: the command line took {took:.2f} s")

            result, took = run_vlx32(args, scratch, extra_env=extra)
            check(result.returncode == 125, f"{name}: interactive exit {result.returncode}, want 125")
            check_lines(name, result.stderr, [["vlx32: cannot open a window: ", reason]])
            check(took <= BOUND + SLACK, f"{name}: interactive mode took {took:.2f} s to say why")

        # The right cookie opens the window: its countdown shows it ran.
        client_auth = os.path.join(scratch.path, "client.auth")
        cookie_file(client_auth, guarded_display[1:], cookie)
        result, took = run_vlx32(args, scratch, args.probe, "/N",
                                 extra_env={"DISPLAY": guarded_display, "XAUTHORITY": client_auth})
        check(result.returncode == 0, f"with the cookie: exit {result.returncode}; stderr {result.stderr!r}")
        check(took >= 2.0, f"with the cookie: vlx32 exited after {took:.2f} s, before a window's countdown")
    finally:
        os.kill(stopped.pid, signal.SIGCONT)
        silent.close()


if __name__ == "__main__":
    raise SystemExit(harness.main({
        "command_line_starts_in_class": command_line_starts_in_class,
        "says_why_with_the_exit_status": says_why_with_the_exit_status,
        "named_platform_is_respected": named_platform_is_respected,
        "display_that_never_answers": display_that_never_answers,
    }, __doc__))
