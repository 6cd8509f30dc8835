"""vlx32 where no window can be opened: command-line mode still starts the program,
interactive mode says why it cannot run; Qt never gets to abort the process."""

import os
import subprocess
import time

import harness
from harness import check


def run_vlx32(args, scratch, *params, extra_env=None, timeout=10):
    env = harness.clean_env(scratch)
    env.update(extra_env or {})
    started = time.monotonic()
    result = subprocess.run([args.vlx32, *params], env=env, capture_output=True, text=True,
                            timeout=timeout, stdin=subprocess.DEVNULL)
    check(result.returncode >= 0, f"vlx32 {' '.join(params)}: killed by signal {-result.returncode}")
    return result, time.monotonic() - started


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
    if not harness.privileged():
        return "needs root (CAP_SYS_NICE) for the full table"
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


def says_why_and_exits_1(args, scratch):
    text = os.path.join(scratch.path, "notes.txt")
    with open(text, "w") as f:
        f.write("not a program\n")
    display = dead_display()
    # (row name, parameters, extra environment, what the one line must name)
    rows = [
        ("interactive_without_any_display", [], {}, "neither DISPLAY nor WAYLAND_DISPLAY"),
        ("missing_program_is_interactive", [os.path.join(scratch.path, "gone"), "/N"], {},
         "neither DISPLAY nor WAYLAND_DISPLAY"),
        ("display_that_refuses_connection", [], {"DISPLAY": display}, f"DISPLAY={display}"),
        ("wayland_socket_that_is_missing", [], {"WAYLAND_DISPLAY": "wayland-77"}, "WAYLAND_DISPLAY=wayland-77"),
        ("launch_that_fails_prints_nothing", [text], {}, None),
        ("dead_display_still_starts_the_program", [args.probe, "/N"], {"DISPLAY": display}, None),
    ]
    for name, params, extra, reason in rows:
        if os.path.exists(scratch.report):
            os.remove(scratch.report)
        result, _ = run_vlx32(args, scratch, *params, extra_env=extra)
        want_rc = 0 if params[:1] == [args.probe] else 1
        check(result.returncode == want_rc, f"{name}: exit {result.returncode}, want {want_rc}")
        lines = result.stderr.splitlines()
        if reason is None:
            check(lines == [], f"{name}: stderr {result.stderr!r}, want nothing")
        else:
            check(len(lines) == 1, f"{name}: stderr {result.stderr!r}, want one line")
            check("cannot open a window" in lines[0] and reason in lines[0],
                  f"{name}: {lines[0]!r} does not say {reason!r}")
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


if __name__ == "__main__":
    raise SystemExit(harness.main({
        "command_line_starts_in_class": command_line_starts_in_class,
        "says_why_and_exits_1": says_why_and_exits_1,
        "named_platform_is_respected": named_platform_is_respected,
    }, __doc__))
