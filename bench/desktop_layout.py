"""The desktop layout: what a systemd desktop does with the CPU controller, rebuilt on
the cgroup-v1 cpu hierarchy. Every application runs in a group of its own under
app.slice, and the kernel shares the CPU between those groups first, so autogroups
play no part. A stand-in for the user manager on a private bus (the tests' own)
answers systemd-run and vlx32 and makes their scopes under the same app.slice, with
CPUWeight=idle as cgroup v2 has it (cpu.idle 1) or, for the Idle rows once more, as
systemd 252 writes it on cgroup v1 (cpu.shares 2).
"""

import os
import shutil
import statistics
import subprocess
import sys
import time

CPU_HIERARCHY = "/sys/fs/cgroup/cpu"
def log(text):
    print(text, file=sys.stderr, flush=True)


STAND_IN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "stand_ins", "user_manager_stand_in.py")


class Layout:
    """app.slice with a group per application: the interactive stand-in's, the one
    the hog is started from (a terminal, say), and another application's."""

    def __init__(self, bench, cgroup_version=2):
        self.bench = bench
        self.cgroup_version = cgroup_version
        self.top = os.path.join(CPU_HIERARCHY, f"vlx32-bench-{os.getpid()}")
        self.slice = os.path.join(self.top, "app.slice")
        self.groups = {name: os.path.join(self.slice, f"app-{name}.scope")
                       for name in ("stand-in", "terminal", "other")}
        self.bus_dir = os.path.join(bench.tmp, f"bus-v{cgroup_version}")
        self.processes = []
        self.env = None

    def open(self):
        """None when ready, else why it cannot be built here."""
        if shutil.which("dbus-daemon") is None or not os.path.exists(STAND_IN):
            return "needs dbus-daemon and the tests' user-manager stand-in"
        try:
            os.makedirs(self.slice)
            for group in self.groups.values():
                os.mkdir(group)
        except OSError as error:
            return f"the cgroup-v1 cpu hierarchy is not writable: {error.strerror}"
        os.mkdir(self.bus_dir)
        address = f"unix:path={self.bus_dir}/socket"
        self.env = dict(self.bench.env, DBUS_SESSION_BUS_ADDRESS=address)
        self.processes.append(subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", f"--address={address}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        ready = os.path.join(self.bus_dir, "ready")
        if not self.wait_for(os.path.join(self.bus_dir, "socket")):
            return "the private bus did not start"
        self.processes.append(subprocess.Popen(
            ["/usr/bin/python3", STAND_IN, "--log", os.path.join(self.bus_dir, "calls"), "--ready", ready,
             "--slice-dir", self.slice, "--cgroup-version", str(self.cgroup_version)], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        if not self.wait_for(ready):
            return "the user-manager stand-in did not start (python3-dbus, python3-gi)"
        return None

    @staticmethod
    def wait_for(path, timeout=10.0):
        deadline = time.monotonic() + timeout
        while not os.path.exists(path):
            if time.monotonic() > deadline:
                return False
            time.sleep(0.01)
        return True

    def close(self):
        for process in reversed(self.processes):
            self.bench.end(process)
        if not os.path.isdir(self.slice):
            return
        for name in os.listdir(self.slice):
            self.remove_group(os.path.join(self.slice, name))
        for path in (self.slice, self.top):
            self.remove_group(path)

    @staticmethod
    def remove_group(group):
        if not os.path.isdir(group):
            return
        with open(os.path.join(group, "cgroup.procs")) as procs:
            for pid in procs.read().split():
                try:
                    with open(os.path.join(CPU_HIERARCHY, "cgroup.procs"), "w") as root:
                        root.write(pid)
                except OSError:
                    pass
        # A group whose last child has just gone may stay busy for a moment.
        for _ in range(50):
            try:
                os.rmdir(group)
                return
            except OSError:
                time.sleep(0.02)

    def sweep_scopes(self):
        """Scopes the manager stand-in made for the last hog; it never stops them."""
        for name in os.listdir(self.slice):
            path = os.path.join(self.slice, name)
            if path not in self.groups.values() and os.path.isdir(path):
                self.remove_group(path)

    def in_group(self, name, command):
        """`command`, run from inside the application group `name`."""
        return ["/bin/sh", "-c", 'echo $$ > "$0" && exec "$@"',
                os.path.join(self.groups[name], "cgroup.procs")] + command


def idle_rows(bench, layout, iterations, scoped_only="", only=None):
    """With `scoped_only`, only the starts through the stand-in (and the reference),
    named with that text after them; with `only`, the reference and the starters
    whose names hold one of its words."""
    hog, vlx32 = bench.hog, bench.vlx32
    starters = [
        ("reference: `chrt --idle 0` in the stand-in's own group", layout.in_group("stand-in", ["chrt", "--idle", "0", hog])),
        ("plain start, from another application", layout.in_group("terminal", ["setsid", "-f", hog])),
        ("`nice -n 19`, from another application", layout.in_group("terminal", ["setsid", "-f", "nice", "-n", "19", hog])),
        ("`chrt --idle 0`, from another application", layout.in_group("terminal", ["setsid", "-f", "chrt", "--idle", "0", hog])),
        ("`systemd-run --user --scope -p CPUWeight=idle` through the stand-in",
         layout.in_group("terminal", ["systemd-run", "--user", "--scope", "--quiet", "-p", "CPUWeight=idle", hog])),
        ("`vlx32 HOG /I` through the stand-in", layout.in_group("terminal", [vlx32, hog, "/I"])),
        # The command form from the terminal: its own scope, made for vlx32's pid.
        ("`vlx32 /I -- HOG` through the stand-in", layout.in_group("terminal", [vlx32, "/I", "--", hog])),
        # ... and where no manager answers: the terminal's group, SCHED_IDLE inside it.
        ("`vlx32 /I -- HOG` without a manager, from another application",
         layout.in_group("terminal", ["env", "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent", vlx32, "/I", "--", hog])),
    ]
    if shutil.which("systemd-run") is None:
        starters[4] = (starters[4][0], None)
    if only:
        starters = [starters[0]] + [(name, command) for name, command in starters[1:]
                                    if any(word in name for word in only)]
    if scoped_only:
        starters = [starters[0]] + [(f"{name}, {scoped_only}", command) for name, command in starters
                                    if "through the stand-in" in name]
    runs = bench.idle_rounds(starters, iterations, "desktop idle", extra_env=layout.env,
                             stand_in_prefix=layout.in_group("stand-in", []), after_each=layout.sweep_scopes)
    rows = []
    for index, (name, command) in enumerate(starters):
        if command is None:
            rows.append((name, "cannot measure: no systemd-run here", "", ""))
            continue
        rows.append(idle_row(name, index == 0, runs[name]))
    return rows


def idle_row(name, is_reference, got):
    """(what, figures, goal, verdict) of a starter's idle rounds (Bench.idle_rounds):
    the median work and p99 ratios; the reference's own p99 in µs; vlx32's goal."""
    if not got or any(run is None for run in got):
        return name, "cannot measure: the hog did not start", "", ""
    work = statistics.median(run[0] for run in got)
    p99 = statistics.median(run[2] for run in got)
    if is_reference:
        absolute = got[len(got) // 2][3]
        return name, f"work 1, p99 1 (= {absolute['wakeup_p99_us']:.0f} µs late)", "", ""
    if "vlx32" in name:
        return (name, f"work {work:.2f}, p99 {p99:.1f}", "work ≥ 0.97, p99 ≤ 1.5",
                "meets" if work >= 0.97 and p99 <= 1.5 else "misses")
    return name, f"work {work:.2f}, p99 {p99:.1f}", "", ""


def start(bench, layout, command, pid_file):
    if os.path.exists(pid_file):
        os.unlink(pid_file)
    env = dict(layout.env, BENCH_PID_FILE=pid_file, BENCH_CPU=str(bench.cpu))
    launcher = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return launcher, bench.wait_pid_file(pid_file)


def share_rows(bench, layout, raise_ok):
    """The job's share of the pinned CPU against a plain hog in another application's group."""
    hog, vlx32 = bench.hog, bench.vlx32
    cases = [
        ("plain start, from another application", layout.in_group("terminal", ["setsid", "-f", hog]), False),
        ("`nice -n -10`, from another application",
         layout.in_group("terminal", ["setsid", "-f", "nice", "-n", "-10", hog]), False),
        ("`vlx32 JOB /H` through the stand-in", layout.in_group("terminal", [vlx32, hog, "/H"]), True),
    ]
    rows = []
    for name, command, goal in cases:
        if "nice" in name and not raise_ok:
            rows.append((name, "cannot measure: no right to raise priority here", "", ""))
            continue
        log(f"desktop share: {name}")
        values = []
        for _ in range(bench.args.rounds):
            competitor_launcher, competitor = start(bench, layout, layout.in_group("other", [hog]), bench.pid_file)
            job_launcher, job = start(bench, layout, command, bench.job_pid_file)
            try:
                if competitor is None or job is None:
                    break
                time.sleep(0.5)
                begin, job_begin = time.monotonic_ns(), bench.runtime_ns(job)
                time.sleep(bench.args.seconds)
                end, job_end = time.monotonic_ns(), bench.runtime_ns(job)
                values.append((job_end - job_begin) / (end - begin))
            finally:
                bench.kill_hog(job)
                bench.kill_hog(competitor)
                for launcher in (competitor_launcher, job_launcher):
                    bench.end(launcher)
                bench.reap_orphans()
                layout.sweep_scopes()
        if len(values) < bench.args.rounds:
            rows.append((name, "cannot measure: a hog did not start", "≥ 0.85" if goal else "", ""))
            continue
        value = statistics.median(values)
        rows.append((name, f"{value:.2f}", "≥ 0.85" if goal else "",
                     ("meets" if value >= 0.85 else "misses") if goal else ""))
    return rows


def part_command_form_desktop(bench, pinned, make_row):
    """The desktop layout's Idle rows for the command form, beside the program form,
    nice and chrt --idle 0, in one run."""
    part = "9 Command form, desktop Idle"
    if not pinned:
        bench.rows.append(make_row(part, "all starters", "cannot measure: no CPU to pin to", "", ""))
        return
    layout = Layout(bench)
    try:
        why_not = layout.open()
        if why_not:
            bench.rows.append(make_row(part, "all starters", f"cannot measure: {why_not}", "", ""))
            return
        only = ["`vlx32", "`nice", "`chrt", "systemd-run"]
        for row in idle_rows(bench, layout, bench.calibrate(), only=only):
            bench.rows.append(make_row(part, *row))
    finally:
        layout.close()


def part_desktop(bench, pinned, raise_ok, make_row):
    """Adds the desktop layout's rows, through make_row(part, what, figures, goal, verdict)."""
    idle_part, share_part = "6 Desktop Idle", "6 Desktop CPU share"
    if not pinned:
        bench.rows.append(make_row(idle_part, "all starters", "cannot measure: no CPU to pin to", "", ""))
        return
    layout = Layout(bench)
    try:
        why_not = layout.open()
        if why_not:
            bench.rows.append(make_row(idle_part, "all starters", f"cannot measure: {why_not}", "", ""))
            return
        iterations = bench.calibrate()
        for row in idle_rows(bench, layout, iterations):
            bench.rows.append(make_row(idle_part, *row))
        for row in share_rows(bench, layout, raise_ok):
            bench.rows.append(make_row(share_part, *row))
    finally:
        layout.close()
    # Idle as systemd 252 applies it on cgroup v1 (cpu.shares 2, no cpu.idle).
    layout = Layout(bench, cgroup_version=1)
    try:
        why_not = layout.open()
        if why_not:
            bench.rows.append(make_row(idle_part, "starts through the stand-in, v1", f"cannot measure: {why_not}", "", ""))
            return
        for row in idle_rows(bench, layout, iterations, scoped_only="v1: cpu.shares 2")[1:]:
            bench.rows.append(make_row(idle_part, *row))
    finally:
        layout.close()
