"""The command form, vlx32 [/I|/N|/H|/R] -- COMMAND [ARGUMENT...], as a user of nice,
chrt or systemd-run --scope meets it: the command found on the search path gets its
arguments exactly, runs in the class in vlx32's own process (exec), keeps the terminal,
and its exit status is vlx32's; and the other form's lines that point to it."""

import os
import pty
import select
import signal
import stat
import subprocess
import time

import harness
from harness import check
from headless_test import check_lines


def own_bin(args, scratch):
    """A folder on the search path holding the probe as "probe"."""
    folder = scratch.sub("bin")
    if not os.path.exists(os.path.join(folder, "probe")):
        os.symlink(args.probe, os.path.join(folder, "probe"))
    return folder


def form_env(args, scratch):
    env = harness.clean_env(scratch)
    env["PATH"] = own_bin(args, scratch) + ":/usr/bin:/bin"
    return env


def run_form(args, scratch, *params, env=None, prefix=(), **kwargs):
    if os.path.exists(scratch.report):
        os.remove(scratch.report)
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.run([*prefix, args.vlx32, *params], env=env or form_env(args, scratch), capture_output=True,
                          text=True, timeout=20, cwd=scratch.path, **kwargs)


# What runs behind this is nobody, with no right of root's left to it.
AS_NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all",
             "--bounding-set=-all", "--no-new-privs", "--"]


def own_autogroup():
    try:
        with open("/proc/self/autogroup") as f:
            return f.read().strip()
    except OSError:
        return ""


def argv_reaches_the_command_exactly(args, scratch):
    words = ["two words", "it's \"quoted\"", "--", "/I", "", "-j8", "back\\slash", "$HOME", "*"]
    # (row name, vlx32's parameters before the command)
    for name, before in (("with_a_switch", ["/I", "--"]), ("lower_case_switch", ["/n", "--"]),
                         ("without_a_switch", ["--"])):
        env = form_env(args, scratch)
        if os.path.exists(scratch.report):
            os.remove(scratch.report)
        proc = subprocess.Popen([args.vlx32, *before, "probe", *words], env=env, cwd=scratch.path,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        out, err = proc.communicate(timeout=20)
        check(proc.returncode == 0, f"{name}: exit {proc.returncode}, stderr {err!r}")
        check(err == "", f"{name}: stderr {err!r}, want nothing")
        report = harness.read_report(scratch.report)
        got = [report.get(f"argv{i}") for i in range(int(report.get("argc", 0)))]
        check(got == ["probe", *words], f"{name}: the command got {got!r}")
        # vlx32 became the command: its process, in the caller's session and group.
        check(report.get("pid") == str(proc.pid), f"{name}: the command runs as pid {report.get('pid')}, "
              f"vlx32 was {proc.pid}: it was started, not exec'd")
        check(report.get("sid") == str(os.getsid(0)), f"{name}: session {report.get('sid')}, not the caller's")
        check(report.get("autogroup", "") == own_autogroup(),
              f"{name}: group {report.get('autogroup')!r}, the caller's is {own_autogroup()!r}")
        check(report.get("cwd") == scratch.path, f"{name}: started in {report.get('cwd')}")
        want = ("other", "0") if before[0] == "/n" else ("idle", "3")
        check((report.get("policy"), report.get("ioclass")) == want,
              f"{name}: policy {report.get('policy')} ioclass {report.get('ioclass')}")


# (row name, switch, class of the launcher's table, for root)
SWITCHES = [
    ("slash_i_is_idle", "/I", "idle"),
    ("slash_n_is_normal", "/N", "normal"),
    ("lower_case_h_is_high", "/h", "high"),
    ("slash_r_is_real_time", "/R", "real-time"),
]
# What the probe reads for each (policy, rtprio, nice, ioclass): Idle is SCHED_IDLE,
# as the command shares the caller's session group, whose nice it leaves alone.
SCHEDULING = {"idle": ("idle", "0", "0", "3"), "normal": ("other", "0", "0", "0"),
              "high": ("other", "0", "-10", "2"), "real-time": ("rr", "10", "0", "2")}


def each_class_as_the_kernel_shows_it(args, scratch):
    if skip := harness.needs_root("for the full table", harness.RAISE_CLASSES):
        return skip
    realtime = harness.may_use_realtime()
    group_before = own_autogroup()
    for name, switch, cls in SWITCHES:
        if cls == "real-time" and not realtime:
            print(f"{name}: skipped, the machine refuses SCHED_RR even to root")
            continue
        result = run_form(args, scratch, switch, "--", "probe")
        check(result.returncode == 0, f"{name}: exit {result.returncode}, stderr {result.stderr!r}")
        check(result.stderr == "", f"{name}: stderr {result.stderr!r}")
        report = harness.read_report(scratch.report)
        seen = tuple(report.get(key) for key in ("policy", "rtprio", "nice", "ioclass"))
        check(seen == SCHEDULING[cls], f"{name}: policy/rtprio/nice/ioclass {seen}, want {SCHEDULING[cls]}")
        check(seen == tuple(report.get("thread." + key) for key in ("policy", "rtprio", "nice", "ioclass")),
              f"{name}: a thread of the command runs in another class")
        check(own_autogroup() == group_before and report.get("autogroup", "") == group_before,
              f"{name}: the caller's session group changed: {group_before!r} -> {own_autogroup()!r}")


def command_lowered_class_is_said(args, scratch):
    if skip := harness.needs_root("to drop to nobody", harness.BECOME_OTHER_USERS):
        return skip
    os.chmod(scratch.path, 0o777)  # the probe's report is written as nobody
    os.chmod(own_bin(args, scratch), 0o755)
    # (row name, switch, the line, the probe's policy and nice)
    rows = [
        ("high_without_the_right", "/H", "vlx32: probe: started with normal priority at nice 0: no right to high priority",
         ("other", "0")),
        ("real_time_without_the_right", "/R",
         "vlx32: probe: started with normal priority at nice 0: no right to real-time priority", ("other", "0")),
        ("idle_needs_no_right", "/I", None, ("idle", "0")),
    ]
    for name, switch, line, want in rows:
        result = run_form(args, scratch, switch, "--", "probe", prefix=AS_NOBODY)
        check(result.returncode == 0, f"{name}: exit {result.returncode}, stderr {result.stderr!r}")
        check(result.stderr == (line + "\n" if line else ""), f"{name}: stderr {result.stderr!r}, want {line!r}")
        report = harness.read_report(scratch.report)
        check((report.get("policy"), report.get("nice")) == want,
              f"{name}: the probe runs {report.get('policy')} at nice {report.get('nice')}, want {want}")


def exit_status_is_the_commands(args, scratch):
    # (row name, command, the exit status as subprocess gives it: negative for a signal)
    rows = [
        ("exits_3", ["sh", "-c", "exit 3"], 3),
        ("killed_by_a_signal", ["sh", "-c", "kill -TERM $$"], -signal.SIGTERM),
        ("exits_0", ["true"], 0),
    ]
    for name, command, want in rows:
        result = run_form(args, scratch, "/I", "--", *command)
        check(result.returncode == want, f"{name}: exit {result.returncode}, want {want}; stderr {result.stderr!r}")
        check(result.stderr == "", f"{name}: stderr {result.stderr!r}")
    # A pipeline: standard input and output are the command's.
    result = run_form(args, scratch, "/I", "--", "tr", "a-z", "A-Z", input="gzip -9 < a > b\n", stdin=None)
    check((result.returncode, result.stdout) == (0, "GZIP -9 < A > B\n"), f"pipeline: {result!r}")


def cannot_run_or_not_found(args, scratch):
    folder = scratch.sub("folder")
    notes = os.path.join(scratch.path, "notes.txt")
    with open(notes, "w") as f:
        f.write("not a program\n")
    onpath = own_bin(args, scratch)
    os.mkdir(os.path.join(onpath, "a-folder"))
    # (row name, command, exit status, the one line)
    rows = [
        ("folder", [folder], 126, f"vlx32: {folder}: is a folder"),
        ("folder_on_the_search_path", ["a-folder"], 126, f"vlx32: {onpath}/a-folder: is a folder"),
        ("file_without_the_right_to_run_it", [notes], 126,
         f"vlx32: {notes}: not started: Permission denied: this user may not run the file"),
        ("name_found_nowhere", ["no-such-command-here", "x"], 127,
         "vlx32: no-such-command-here: not found on the search path"),
        ("empty_name", [""], 127, 'vlx32: "": not found on the search path'),
        ("missing_file", ["./gone"], 127, "vlx32: ./gone: no such file"),
        ("no_command", [], 125, "vlx32: no command after --: vlx32 [/I | /N | /H | /R] -- COMMAND [ARGUMENT...]"),
    ]
    for name, command, want_rc, line in rows:
        result = run_form(args, scratch, "/N", "--", *command)
        check(result.returncode == want_rc, f"{name}: exit {result.returncode}, want {want_rc}")
        check(result.stderr == line + "\n", f"{name}: stderr {result.stderr!r}, want {line!r}")


def runnable_by_root_only(args, scratch):
    """A program on the search path that root may run and nobody may not."""
    if skip := harness.needs_root("to drop to nobody", harness.BECOME_OTHER_USERS):
        return skip
    onpath = own_bin(args, scratch)
    for path in (scratch.path, onpath):
        os.chmod(path, 0o755)
    tool = os.path.join(onpath, "root-only")
    with open(tool, "w") as f:
        f.write("#!/bin/sh\nexit 0\n")
    os.chmod(tool, 0o700)
    result = run_form(args, scratch, "--", "root-only", prefix=AS_NOBODY)
    check(result.returncode == 126, f"as nobody: exit {result.returncode}, stderr {result.stderr!r}")
    check(result.stderr == f"vlx32: {tool}: not started: Permission denied: this user may not run the file\n",
          f"as nobody: stderr {result.stderr!r}")
    if os.getuid() == 0:
        result = run_form(args, scratch, "--", "root-only")
        check((result.returncode, result.stderr) == (0, ""), f"as root: {result!r}")


def in_a_terminal(args, scratch, command, typed, want_output):
    """Runs vlx32 /I -- COMMAND on a pty of its own, as a shell's foreground job,
    types `typed` once `want_output[0]` shows; returns (wait status, all output)."""
    env = form_env(args, scratch)
    pid, master = pty.fork()
    if pid == 0:
        try:
            os.execve(args.vlx32, [args.vlx32, "/I", "--", *command], env)
        finally:
            os._exit(127)
    output = b""
    deadline = time.monotonic() + 15
    sent = False
    try:
        while time.monotonic() < deadline:
            if not sent and want_output[0] in output:
                os.write(master, typed)
                sent = True
            if sent and want_output[1] in output:
                break
            ready, _, _ = select.select([master], [], [], 0.1)
            if ready:
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # EIO: the terminal's last user has gone
                    break
                if not chunk:
                    break
                output += chunk
        _, status = os.waitpid(pid, 0)
    finally:
        os.close(master)
    return status, output


def keeps_the_terminal(args, scratch):
    status, output = in_a_terminal(args, scratch, ["sh", "-c", "echo ready; read x; echo \"got:$x\""],
                                   b"a typed line\n", (b"ready", b"got:a typed line"))
    check(b"got:a typed line" in output, f"read: the command did not read the typed line: {output!r}")
    check(os.waitstatus_to_exitcode(status) == 0, f"read: status {status}")
    status, output = in_a_terminal(args, scratch, ["sh", "-c", "echo ready; exec sleep 60"], b"\x03",
                                   (b"ready", b"\0never"))
    check(os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGINT,
          f"Ctrl+C: the command was not ended by SIGINT: status {status}, output {output!r}")


def other_form_points_to_the_command_form(args, scratch):
    onpath = own_bin(args, scratch)
    unknown = "switch not understood (not /I, /N, /H or /R); the program gets no priority class"
    # (row name, parameters, exit status, each stderr line whole, whether the probe runs)
    rows = [
        ("bare_name_on_the_search_path", ["probe", "/n"], 127,
         [f"vlx32: probe: no such file; the search path is not used; on it: {onpath}/probe "
          "(vlx32 /N -- probe starts it from there)"], False),
        ("bare_name_with_an_argument", ["probe", "-j8"], 127,
         [f"vlx32: probe: no such file; the search path is not used; on it: {onpath}/probe "
          "(vlx32 /I -- probe -j8 starts it from there)",
          f"vlx32: -j8: {unknown}"], False),
        ("second_word_an_argument", [args.probe, "-j8", "two words", "/H"], 0,
         [f"vlx32: -j8: {unknown} (vlx32 /H -- {args.probe} -j8 'two words' passes the arguments on)"], True),
        ("second_word_a_mistyped_switch", [args.probe, "/X"], 0, [f"vlx32: /X: {unknown}"], True),
        ("bare_name_nowhere", ["no-such-command-here"], 127,
         ["vlx32: no-such-command-here: no such file; the search path is not used"], False),
        ("empty_first_parameter_is_no_command_form", ["", "--", "probe"], 127,
         ["vlx32: --: no such file; the search path is not used", f"vlx32: probe: {unknown}"], False),
    ]
    for name, params, want_rc, lines, runs in rows:
        result = run_form(args, scratch, *params)
        check(result.returncode == want_rc, f"{name}: exit {result.returncode}, want {want_rc}; {result.stderr!r}")
        got = [line for line in result.stderr.splitlines() if not line.startswith("vlx32: cannot open a window")]
        check(got == lines, f"{name}: stderr {got!r}, want {lines!r}")
        if runs:
            harness.read_report(scratch.report)
        else:
            check(not os.path.exists(scratch.report), f"{name}: a program was started")


CASES = {f.__name__: f for f in (argv_reaches_the_command_exactly, each_class_as_the_kernel_shows_it,
                                 command_lowered_class_is_said, exit_status_is_the_commands, cannot_run_or_not_found,
                                 runnable_by_root_only, keeps_the_terminal, other_form_points_to_the_command_form)}

if __name__ == "__main__":
    raise SystemExit(harness.main(CASES, __doc__))
