#!/usr/bin/python3
"""Runs every vlx32 benchmark side by side and prints one Markdown table.

Figures are ratios to a reference measured in the same run, because the machines
are shared and noisy. Nothing here asserts a time: a goal that is missed is shown,
not failed. Each program started here gets its settings from BENCH_* environment
variables, as a program started by vlx32 gets no arguments.
"""

import argparse
import ctypes
import json
import os
import platform
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import back_to_back
import desktop_layout

PR_SET_CHILD_SUBREAPER = 36
DROP_RIGHTS = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
               "--inh-caps=-all", "--bounding-set=-all"]
CLASS_SWITCH = {"idle": "/I", "normal": "/N", "high": "/H", "real-time": "/R"}
# The caller's session, which no program of the bench's sees: from a desktop's terminal
# they would start their scopes through the user's own manager, and a Qt program with a
# display and no bus address autolaunches a session bus that outlives the run. They get a
# bus of the bench's own (the desktop layout's, the real manager's) or none, and no display
# but an Xvfb of the bench's (on_display).
CALLERS_SESSION = ("DBUS_SESSION_BUS_ADDRESS", "DBUS_STARTER_ADDRESS", "DBUS_STARTER_BUS_TYPE", "AT_SPI_BUS_ADDRESS",
                   "DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "XAUTHORITY", "SESSION_MANAGER",
                   "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP")


def log(text):
    print(text, file=sys.stderr, flush=True)


class Row:
    """One line of the results table."""

    def __init__(self, part, what, figures, goal="", verdict=""):
        self.part, self.what, self.figures, self.goal, self.verdict = part, what, figures, goal, verdict


def verdict(ok):
    return "meets" if ok else "misses"


# --- Ratios ---------------------------------------------------------------
# A figure against a reference is taken pairwise: the reference and the starters are
# measured one after the other in each round, each round's figure is divided by the same
# round's reference, and the row gives the median of those ratios. A ratio of medians
# would set one starter's quiet moments against the other's busy ones on a shared
# machine. A round is a dict, name -> value (None where nothing was measured).

def pairwise(rounds, name, reference):
    """`name`'s ratios to `reference`, one per round that measured both."""
    return [got[name] / got[reference] for got in rounds
            if got.get(name) is not None and got.get(reference)]


def median_of(rounds, name):
    values = [got[name] for got in rounds if got.get(name) is not None]
    return statistics.median(values) if values else None


def ms(us):
    return f"{us / 1000:.2f} ms"


def ratio_rows(part, rounds, reference, names, goals=None, absolute=ms, reference_what=None,
               cannot="no time stamp arrived"):
    """The rows of `names` measured round by round beside `reference`: the reference's
    `1 (= its median)`, then each name's median ratio (= its median; the rounds' range of
    ratios), with its goal where `goals` (name -> the highest ratio that meets it) has one.
    A new part that times starters side by side makes its rounds and calls this."""
    goals = goals or {}
    rows = []
    base = median_of(rounds, reference)
    if base is None:
        return [Row(part, reference_what or reference, f"cannot measure: {cannot}")]
    rows.append(Row(part, reference_what or reference, f"1 (= {absolute(base)})"))
    for name in names:
        ratios = pairwise(rounds, name, reference)
        goal = goals.get(name)
        goal_text = f"≤ {goal}" if goal is not None else ""
        if not ratios:
            rows.append(Row(part, name, f"cannot measure: {cannot}", goal_text))
            continue
        ratio = statistics.median(ratios)
        spread = f"; {min(ratios):.2f}–{max(ratios):.2f}" if len(ratios) > 1 else ""
        rows.append(Row(part, name, f"{ratio:.2f} (= {absolute(median_of(rounds, name))}{spread})", goal_text,
                        verdict(ratio <= goal) if goal is not None else ""))
    return rows


class Bench:
    def __init__(self, args):
        self.args = args
        self.bin = args.bin_dir
        self.vlx32 = args.vlx32
        self.hog = os.path.join(self.bin, "bench_hog")
        self.stamp = os.path.join(self.bin, "bench_stamp")
        self.click_idle = os.path.join(self.bin, "bench_click_idle")
        self.rows = []
        self.tmp = tempfile.mkdtemp(prefix="vlx32-bench-")
        # Programs started without the right to raise priority run as nobody and
        # must still write their pid files and time stamps here.
        os.chmod(self.tmp, 0o1777)
        self.pid_file = os.path.join(self.tmp, "hog.pid")
        self.job_pid_file = os.path.join(self.tmp, "job.pid")
        self.fifo = os.path.join(self.tmp, "stamp.fifo")
        config = os.path.join(self.tmp, "config")
        runtime = os.path.join(self.tmp, "runtime")
        os.mkdir(config)
        os.chmod(config, 0o777)
        os.mkdir(runtime, 0o700)
        self.cpu = max(os.sched_getaffinity(0))
        self.env = dict({key: value for key, value in os.environ.items() if key not in CALLERS_SESSION},
                        QT_QPA_PLATFORM="offscreen",
                        XDG_CONFIG_HOME=config,   # never touch the user's settings file
                        XDG_RUNTIME_DIR=runtime,
                        BENCH_SECONDS="30")
        self.env.pop("BENCH_STAMP_FIFO", None)
        self.hogs = set()   # every hog pid seen, ended at the latest on exit
        self.groups = []    # cgroups made here, removed on exit
        # Hogs started in a session of their own are orphans; as a subreaper this
        # process inherits them and can reap them, as init here does not.
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)

    # --- What the machine grants -------------------------------------------

    def can_pin(self):
        try:
            os.sched_setaffinity(0, os.sched_getaffinity(0))
            return subprocess.run(["taskset", "-c", str(self.cpu), "true"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
        except OSError:
            return False

    @staticmethod
    def can_raise():
        return subprocess.run(["chrt", "--rr", "10", "nice", "-n", "-10", "true"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0

    @staticmethod
    def can_drop():
        return os.geteuid() == 0 and shutil.which("setpriv") is not None and subprocess.run(
            DROP_RIGHTS + ["true"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0

    def window_available(self):
        """vlx32 in interactive mode keeps a window open rather than exiting at once."""
        process = subprocess.Popen([self.vlx32], env=self.env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        try:
            process.wait(timeout=1.5)
            return False
        except subprocess.TimeoutExpired:
            return True
        finally:
            self.end(process)

    # --- Processes --------------------------------------------------------

    @staticmethod
    def end(process):
        """Ends `process`: asked first, so that an X server removes its lock and socket."""
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(timeout=2)
            except subprocess.TimeoutExpired:
                process.kill()
        process.wait()

    @staticmethod
    def on_display(env, display, session_type="x11"):
        """`env` on a display of the bench's own: a Qt program there without a bus address
        would autolaunch a session bus (dbus-launch on the X display) that outlives the run,
        so the bus is disabled as vlx32 disables it for itself."""
        return dict(env, DISPLAY=display, XDG_SESSION_TYPE=session_type,
                    DBUS_SESSION_BUS_ADDRESS=env.get("DBUS_SESSION_BUS_ADDRESS", "disabled:"))

    @staticmethod
    def alive(pid):
        try:
            with open(f"/proc/{pid}/stat") as stat:
                return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
        except OSError:
            return False

    def wait_pid_file(self, path, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with open(path) as file:
                    pid = int(file.read())
                self.hogs.add(pid)
                return pid
            except (OSError, ValueError):
                time.sleep(0.01)
        return None

    def kill_hog(self, pid):
        if pid is None:
            return
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        try:
            os.waitpid(pid, 0)   # ours, directly or as subreaper
        except ChildProcessError:
            while self.alive(pid):
                time.sleep(0.01)
        self.hogs.discard(pid)

    def reap_orphans(self):
        try:
            while os.waitpid(-1, os.WNOHANG)[0] > 0:
                pass
        except ChildProcessError:
            pass

    @staticmethod
    def children():
        """The live processes whose parent is this one: what it started and, as a
        subreaper, every orphan of what it started (a daemon that forked away)."""
        me, found = os.getpid(), []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    state, parent = stat.read().rsplit(")", 1)[1].split()[:2]
            except OSError:
                continue
            if int(parent) == me and state != "Z":
                found.append(int(entry))
        return found

    def end_what_is_left(self):
        """Ends every process the bench started that still runs, and says which: nothing
        may outlive the run. Ending one can hand its own children to this process."""
        for _ in range(10):
            left = self.children()
            if not left:
                return
            for pid in left:
                try:
                    with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                        what = cmdline.read().replace(b"\0", b" ").decode(errors="replace").strip()
                except OSError:
                    what = "?"
                log(f"left running by the bench, ended now: {pid} {what}")
                for signal_ in (signal.SIGTERM, signal.SIGKILL):
                    try:
                        os.kill(pid, signal_)
                    except ProcessLookupError:
                        break
                    deadline = time.monotonic() + 2
                    while self.alive(pid) and time.monotonic() < deadline:
                        self.reap_orphans()
                        time.sleep(0.02)
                    if not self.alive(pid):
                        break
            self.reap_orphans()

    def cleanup(self):
        for pid in list(self.hogs):
            self.kill_hog(pid)
        self.reap_orphans()
        self.end_what_is_left()
        for group in self.groups:
            try:
                os.rmdir(group)
            except OSError:
                pass
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start_hog(self, command, pid_file, extra_env=None, pin=True):
        """Starts a hog by `command` (which may exit at once, as setsid -f and vlx32
        do) and returns (launcher process, hog pid or None)."""
        if os.path.exists(pid_file):
            os.unlink(pid_file)
        env = dict(self.env, BENCH_PID_FILE=pid_file, **(extra_env or {}))
        if pin:
            env["BENCH_CPU"] = str(self.cpu)
        launcher = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        return launcher, self.wait_pid_file(pid_file)

    # --- 1. Idle keeps out of the way ---------------------------------------

    def idle_starters(self, window):
        hog = self.hog
        starters = [
            ("reference: `chrt --idle 0` in the stand-in's session group", ["chrt", "--idle", "0", hog]),
            ("plain start, own session", ["setsid", "-f", hog]),
            ("`nice -n 19`, own session", ["setsid", "-f", "nice", "-n", "19", hog]),
            ("`chrt --idle 0`, own session", ["setsid", "-f", "chrt", "--idle", "0", hog]),
            ("`vlx32 HOG /I`", [self.vlx32, hog, "/I"]),
        ]
        button = "vlx32 Idle button"
        if window and os.path.exists(self.click_idle):
            starters.append((button, [self.click_idle, hog]))
        else:
            starters.append((button, None))
        return starters

    def calibrate(self):
        out = subprocess.run([os.path.join(self.bin, "bench_stand_in")], capture_output=True, text=True,
                             env=dict(self.env, BENCH_CALIBRATE="1", BENCH_CPU=str(self.cpu)), check=True)
        return int(out.stdout.split("=")[1])

    def stand_in(self, iterations, millis, pin=True, prefix=(), extra_env=None):
        env = dict(self.env, BENCH_WORK_ITERATIONS=str(iterations), BENCH_MILLISECONDS=str(millis),
                   **(extra_env or {}))
        if pin:
            env["BENCH_CPU"] = str(self.cpu)
        out = subprocess.run(list(prefix) + [os.path.join(self.bin, "bench_stand_in")], capture_output=True,
                             text=True, env=env, check=True)
        return {key: float(value) for key, value in (item.split("=") for item in out.stdout.split())}

    def idle_rounds(self, starters, iterations, label, extra_env=None, stand_in_prefix=(), after_each=None):
        """Each starter's hog beside the pinned stand-in, round after round. Per starter a
        list of (work, p50, p99) ratios to the round's first starter plus the raw result,
        or None where the hog did not start; a starter whose command is None is passed over."""
        ratios = {name: [] for name, _ in starters}
        millis = self.args.seconds * 1000
        for round_ in range(self.args.rounds):
            reference = None
            for name, command in starters:
                if command is None:
                    continue
                log(f"{label} round {round_ + 1}: {name}")
                launcher, pid = self.start_hog(command, self.pid_file, extra_env)
                try:
                    if pid is None:
                        ratios[name].append(None)
                        continue
                    time.sleep(0.3)   # let a launcher that stays a while settle
                    result = self.stand_in(iterations, millis, prefix=stand_in_prefix, extra_env=extra_env)
                finally:
                    self.kill_hog(pid)
                    self.end(launcher)   # a window that stays open has done its part
                    self.reap_orphans()
                    if after_each:
                        after_each()
                if reference is None:
                    reference = result
                ratios[name].append((result["work_per_s"] / reference["work_per_s"],
                                     result["wakeup_p50_us"] / reference["wakeup_p50_us"],
                                     result["wakeup_p99_us"] / reference["wakeup_p99_us"],
                                     result))
        return ratios

    def part_idle(self, pinned, window):
        part = "1 Idle"
        if not pinned:
            self.rows.append(Row(part, "all starters", "cannot measure: no CPU to pin to"))
            return
        iterations = self.calibrate()
        starters = self.idle_starters(window)
        ratios = self.idle_rounds(starters, iterations, "idle")
        for index, (name, command) in enumerate(starters):
            if command is None:
                self.rows.append(Row(part, name, "not available yet: vlx32 has no main window in this build",
                                     "work ≥ 0.97, p99 ≤ 1.5"))
                continue
            runs = ratios[name]
            if not runs or any(run is None for run in runs):
                self.rows.append(Row(part, name, "cannot measure: the hog did not start"))
                continue
            work = statistics.median(run[0] for run in runs)
            p50 = statistics.median(run[1] for run in runs)
            p99 = statistics.median(run[2] for run in runs)
            if index == 0:
                absolute = runs[len(runs) // 2][3]
                figures = (f"work 1, p50 1, p99 1 (= {absolute['wakeup_p50_us']:.0f} µs, "
                           f"{absolute['wakeup_p99_us']:.0f} µs late)")
                self.rows.append(Row(part, name, figures))
                continue
            figures = f"work {work:.2f}, p50 {p50:.1f}, p99 {p99:.1f}"
            if "vlx32" in name:
                self.rows.append(Row(part, name, figures, "work ≥ 0.97, p99 ≤ 1.5",
                                     verdict(work >= 0.97 and p99 <= 1.5)))
            else:
                self.rows.append(Row(part, name, figures))

    # --- 1. Idle, with every CPU busy ---------------------------------------

    def make_group(self, name, idle=False):
        """A cgroup-v1 `cpu` group of our own: inside a group other than the root, the
        kernel does not use session groups; with `idle`, the group has cpu.idle = 1."""
        root = "/sys/fs/cgroup/cpu"
        if not os.access(os.path.join(root, "cgroup.procs"), os.W_OK):
            return None
        path = os.path.join(root, f"vlx32-bench-{name}-{os.getpid()}")
        try:
            os.mkdir(path)
            if idle:
                with open(os.path.join(path, "cpu.idle"), "w") as file:
                    file.write("1")
        except OSError:
            return None
        self.groups.append(path)
        return path

    @staticmethod
    def in_group(group, command):
        if group is None:
            return command
        # Made again if missing: on a shared machine another tool may remove empty groups.
        idle = 'echo 1 > "$0/cpu.idle" && ' if "-idle-" in group else ""
        return ["sh", "-c", f'mkdir -p "$0" && {idle}echo $$ > "$0/cgroup.procs" && exec "$@"', group] + command

    def idle_load_starters(self):
        hog = self.hog
        group_nice = 'echo 19 > /proc/self/autogroup; exec "$@"'
        return [
            ("reference: `chrt --idle 0` in the stand-in's group", ["chrt", "--idle", "0", hog]),
            ("plain start, own session", ["setsid", "-f", hog]),
            ("`nice -n 19`, own session", ["setsid", "-f", "nice", "-n", "19", hog]),
            ("`chrt --idle 0`, own session", ["setsid", "-f", "chrt", "--idle", "0", hog]),
            ("group nice 19 + `SCHED_IDLE`", ["setsid", "-f", "sh", "-c", group_nice, "sh",
                                                "chrt", "--idle", "0", hog]),
            ("group nice 19 + `SCHED_BATCH` nice 19", ["setsid", "-f", "sh", "-c", group_nice, "sh",
                                                        "chrt", "--batch", "0", "nice", "-n", "19", hog]),
            ("group nice 19 + nice 19", ["setsid", "-f", "sh", "-c", group_nice, "sh", "nice", "-n", "19", hog]),
            ("`vlx32 LOAD /I`", [self.vlx32, hog, "/I"]),
        ]

    def part_idle_full_load(self, pinned):
        """The stand-in unpinned against loads on every CPU, in each layout, and the
        pinned hog in the layouts part 1 does not measure."""
        threads = len(os.sched_getaffinity(0))
        loads = [
            (f"{threads} spinning threads", {"BENCH_THREADS": str(threads)}, False),
            (f"`make -j{threads}`-like jobs", {"BENCH_THREADS": str(threads), "BENCH_JOBS": "1"}, False),
            ("hog pinned beside the stand-in", {}, True),
        ]
        one_group = self.make_group("one")
        # (name, the stand-in's and the reference's group, the load's group, needs a group)
        layouts = [("session groups", None, None, False),
                   ("one group for all", one_group, one_group, True),
                   ("the load in a group with cpu.idle", None, self.make_group("idle", idle=True), True)]
        iterations = self.calibrate() if pinned else None
        starters = self.idle_load_starters()
        millis = self.args.seconds * 1000
        goal = "work ≥ 0.97, p99 ≤ 1.5"
        for layout, group, load_group, wanted in layouts:
            part = f"1 Idle, {layout}"
            if wanted and load_group is None:
                self.rows.append(Row(part, "all starters", "cannot measure: no writable cgroup-v1 cpu hierarchy"))
                continue
            for load, load_env, load_pinned in loads:
                if load_pinned and load_group is None:
                    continue   # part 1 measures that layout
                if load_pinned and not pinned:
                    self.rows.append(Row(part, f"against a {load}", "cannot measure: no CPU to pin to"))
                    continue
                if iterations is None:
                    iterations = self.calibrate()
                ratios = {name: [] for name, _ in starters}
                for round_ in range(self.args.load_rounds):
                    reference = None
                    for index, (name, command) in enumerate(starters):
                        log(f"idle, {layout}, {load}, round {round_ + 1}: {name}")
                        extra = dict(load_env)
                        if load_pinned:
                            extra["BENCH_CPU"] = str(self.cpu)
                        placed = self.in_group(group if index == 0 else load_group, command)
                        launcher, pid = self.start_hog(placed, self.pid_file,
                                                       extra, pin=load_pinned)
                        try:
                            if pid is None:
                                continue
                            time.sleep(0.3)
                            result = self.stand_in(iterations, millis, pin=load_pinned, prefix=self.in_group(group, []))
                        finally:
                            self.kill_hog(pid)
                            self.end(launcher)
                            self.reap_orphans()
                        if reference is None:
                            reference = result
                        ratios[name].append((result["work_per_s"] / reference["work_per_s"],
                                             result["wakeup_p99_us"] / reference["wakeup_p99_us"], result))
                for index, (name, _) in enumerate(starters):
                    runs = ratios[name]
                    what = f"{name}, against {load}"
                    if not runs:
                        self.rows.append(Row(part, what, "cannot measure: the load did not start"))
                        continue
                    work = statistics.median(run[0] for run in runs)
                    p99 = statistics.median(run[1] for run in runs)
                    spread = f"{min(run[1] for run in runs):.1f}–{max(run[1] for run in runs):.1f}"
                    if index == 0:
                        absolute = runs[len(runs) // 2][2]
                        self.rows.append(Row(part, what, f"work 1, p99 1 (= {absolute['wakeup_p99_us']:.0f} µs late)"))
                    elif "vlx32" in name:
                        self.rows.append(Row(part, what, f"work {work:.2f}, p99 {p99:.1f} ({spread})", goal,
                                             verdict(work >= 0.97 and p99 <= 1.5)))
                    else:
                        self.rows.append(Row(part, what, f"work {work:.2f}, p99 {p99:.1f} ({spread})"))

    # --- 2. High and Real-Time get the processor ----------------------------

    @staticmethod
    def runtime_ns(pid):
        with open(f"/proc/{pid}/schedstat") as schedstat:
            return int(schedstat.read().split()[0])

    def share(self, job_command):
        """The job's share of the pinned CPU against a plain hog in another session."""
        competitor_launcher, competitor = self.start_hog(["setsid", "-f", self.hog], self.pid_file)
        job_launcher, job = self.start_hog(job_command, self.job_pid_file)
        try:
            if competitor is None or job is None:
                return None
            time.sleep(0.5)
            start, job_start = time.monotonic_ns(), self.runtime_ns(job)
            time.sleep(self.args.seconds)
            end, job_end = time.monotonic_ns(), self.runtime_ns(job)
            return (job_end - job_start) / (end - start)
        finally:
            self.kill_hog(job)
            self.kill_hog(competitor)
            for launcher in (competitor_launcher, job_launcher):
                self.end(launcher)
            self.reap_orphans()

    def part_share(self, pinned, raise_ok, drop_ok):
        part = "2 CPU share"
        if not pinned:
            self.rows.append(Row(part, "all starters", "cannot measure: no CPU to pin to"))
            return
        hog = self.hog
        goals = {"/H": 0.85, "/R": 0.94}
        cases = [
            ("plain start, own session", ["setsid", "-f", hog], None, True),
            ("`nice -n -10`, own session", ["setsid", "-f", "nice", "-n", "-10", hog], None, raise_ok),
            ("`chrt --rr 10`, own session", ["setsid", "-f", "chrt", "--rr", "10", hog], None, raise_ok),
            ("`vlx32 JOB /H`", [self.vlx32, hog, "/H"], "/H", raise_ok),
            ("`vlx32 JOB /R`", [self.vlx32, hog, "/R"], "/R", raise_ok),
        ]
        dropped = [
            ("`vlx32 JOB /H`, right dropped", [self.vlx32, hog, "/H"], None),
            ("`vlx32 JOB /R`, right dropped", [self.vlx32, hog, "/R"], None),
        ]
        for name, command, switch, granted in cases:
            goal = f"≥ {goals[switch]}" if switch else ""
            if not granted:
                self.rows.append(Row(part, name, "cannot measure: no right to raise priority here", goal))
                continue
            log(f"share: {name}")
            value = self.share(command)
            if value is None:
                self.rows.append(Row(part, name, "cannot measure: a hog did not start", goal))
            else:
                self.rows.append(Row(part, name, f"{value:.2f}", goal,
                                     verdict(value >= goals[switch]) if switch else ""))
        for name, command, _ in dropped:
            if raise_ok and not drop_ok:
                self.rows.append(Row(part, name, "cannot measure: cannot drop the right (needs root)"))
                continue
            log(f"share: {name}")
            value = self.share(DROP_RIGHTS + command if raise_ok else command)
            figures = "cannot measure: a hog did not start" if value is None else f"{value:.2f} (fallback)"
            self.rows.append(Row(part, name, figures))

    # --- 3. Start-up cost --------------------------------------------------

    def exec_time_us(self, command, extra_env, base=None):
        env = dict(self.env if base is None else base, BENCH_STAMP_FIFO=self.fifo, **extra_env)
        out = subprocess.run([os.path.join(self.bin, "bench_exec_timer"), self.fifo, "10000"] + command,
                             env=env, capture_output=True, text=True)
        self.reap_orphans()
        return float(out.stdout) if out.returncode == 0 else None

    def part_startup(self):
        part = "3 Start-up"
        window = os.path.join(self.bin, "bench_minimal_window")
        reference = "minimal Qt window: exec to first activation"
        own = "`vlx32 PROGRAM /N`: exec to PROGRAM's first instruction"
        cases = [
            (reference, [window], {}),
            (own, [self.vlx32, self.stamp, "/N"], {}),
            ("`nice -n 0 PROGRAM`: exec to PROGRAM's first instruction", ["nice", "-n", "0", self.stamp], {}),
            ("minimal Qt window with one captioned button", [window], {"BENCH_TEXT": "1"}),
        ]
        log("start-up")
        rounds = [{name: self.exec_time_us(command, extra_env) for name, command, extra_env in cases}
                  for _ in range(self.args.starts)]
        self.rows += ratio_rows(part, rounds, reference, [name for name, _, _ in cases[1:]], {own: 1.3})

    def part_startup_real_manager(self):
        """Exec to the program's first instruction through a real systemd user manager,
        run for the measurement by the tests' fixture, confined, as a test user."""
        part = "3 Start-up, real user manager"
        here = os.path.dirname(os.path.abspath(__file__))
        fixture = os.path.join(here, "..", "tests", "with_real_user_manager.sh")
        if os.geteuid() != 0:
            self.rows.append(Row(part, "all starters", "cannot measure: needs root to run a manager for a test user"))
            return
        log("start-up through the real user manager")
        out = subprocess.run([fixture, sys.executable, os.path.join(here, "real_manager_startup.py"),
                              "--vlx32", self.vlx32, "--bin-dir", self.bin, "--starts", str(self.args.starts)],
                             stdin=subprocess.DEVNULL, capture_output=True, text=True)
        try:
            rounds = json.loads(out.stdout.strip().splitlines()[-1])
            names = list(rounds[0])
        except (ValueError, IndexError, TypeError):
            why = (out.stderr.strip().splitlines() or ["no answer"])[-1]
            self.rows.append(Row(part, "all starters", f"cannot measure: {why}"))
            return
        self.rows += ratio_rows(part, rounds, names[0], names[1:],
                                {name: 1.0 for name in names if "through the manager" in name})

    # --- 5. Memory ---------------------------------------------------------

    @staticmethod
    def status_kb(pid, field):
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return None

    def peak_kb(self, command, env):
        """VmHWM once the process has settled with its window up: unchanged for 0.5 s."""
        process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            last, steady_since, deadline = None, time.monotonic(), time.monotonic() + 8
            while time.monotonic() < deadline:
                time.sleep(0.1)
                if process.poll() is not None:
                    return None
                value = self.status_kb(process.pid, "VmHWM")
                if value != last:
                    last, steady_since = value, time.monotonic()
                elif time.monotonic() - steady_since >= 0.5:
                    return value
            return last
        finally:
            self.end(process)

    def part_memory(self, window):
        """VmHWM of vlx32's window beside the minimal Qt window with a captioned button (a
        window that draws text, as vlx32's does) and the one without, offscreen, round by
        round. vlx32's own peak and the minimal window's, in KiB (None: not measured)."""
        part = "5 Memory"
        log("memory")
        window_program = os.path.join(self.bin, "bench_minimal_window")
        reference, own, bare = ("minimal Qt window with one captioned button, VmHWM", "vlx32 interactive, VmHWM",
                                "minimal Qt window without text, VmHWM")
        cases = [(reference, [window_program], dict(self.env, BENCH_STAY="1", BENCH_TEXT="1")),
                 (own, [self.vlx32] if window else None, self.env),
                 (bare, [window_program], dict(self.env, BENCH_STAY="1"))]
        rounds = [{name: self.peak_kb(command, env) if command else None for name, command, env in cases}
                  for _ in range(self.args.rounds)]
        if not window:
            self.rows.append(Row(part, own, "not available yet: vlx32 has no main window in this build", "≤ 1.15"))
        self.rows += ratio_rows(part, rounds, reference, [bare] + ([own] if window else []), {own: 1.15},
                                absolute=lambda kb: f"{kb / 1024:.1f} MiB", cannot="it did not stay up")
        return median_of(rounds, own), median_of(rounds, bare)

    # --- 4. Click to start -------------------------------------------------

    def start_program_runs(self, env, prefix=(), filter_=None):
        command = list(prefix) + [os.path.join(self.bin, "bench_start_program"), "--benchmark_format=json"]
        if filter_:
            command.append(f"--benchmark_filter={filter_}")
        out = subprocess.run(command, env=env, capture_output=True, text=True)
        self.reap_orphans()
        if out.returncode != 0:
            return None, out.stderr.strip()[:80]
        return {entry["name"].split("/iterations:")[0]: entry
                for entry in json.loads(out.stdout)["benchmarks"]}, None

    def part_click(self, size_kb, size_source, drop_ok):
        """Google Benchmark's runs of StartProgram beside posix_spawn in one process, once
        per round (as root, then as nobody); each call is timed on its own, and the ratio
        to posix_spawn is taken within each round's run, then the median over the rounds."""
        part = "4 StartProgram"
        log("StartProgram")
        env = dict(self.env, BENCH_PROGRAM=self.stamp, BENCH_TARGET_RSS_KB=str(int(size_kb or 0)),
                   BENCH_CALLS=str(self.args.calls))
        names = ("StartProgram/Normal", "StartProgram/Idle", "fork+exec", "posix_spawn")
        # Without CAP_SYS_ADMIN the kernel takes one session group write per 100 ms:
        # a burst of Idle starts, each timed, shows whether the caller waits for it.
        dropped_suffix = ", as nobody: one group write per 100 ms"
        dropped_names = ("StartProgram/Idle", "posix_spawn")
        rounds, error, dropped_failed = [], None, False
        for round_ in range(self.args.rounds):
            results, error = self.start_program_runs(env)
            if results is None:
                break
            got = {(name, ""): results.get(name) for name in names}
            if drop_ok:
                log(f"StartProgram, right dropped, round {round_ + 1}")
                dropped, _ = self.start_program_runs(env, DROP_RIGHTS, "StartProgram/Idle|posix_spawn")
                dropped_failed |= dropped is None
                got.update({(name, dropped_suffix): (dropped or {}).get(name) for name in dropped_names})
            rounds.append(got)
        if not rounds:
            self.rows.append(Row(part, "StartProgram", f"cannot measure: benchmark failed ({error})"))
            return
        if dropped_failed:
            self.rows.append(Row(part, "`StartProgram/Idle` as nobody", "cannot measure: benchmark failed"))
        keys = [(name, "") for name in names] + ([(name, dropped_suffix) for name in dropped_names] if drop_ok else [])
        medians = [{key: entry["median_us"] for key, entry in got.items() if entry} for got in rounds]
        for name, suffix in keys:
            entries = [got[(name, suffix)] for got in rounds if got.get((name, suffix))]
            spawn_ratios = pairwise(medians, (name, suffix), ("posix_spawn", suffix))
            if not entries or not spawn_ratios:
                continue
            median_us = statistics.median(entry["median_us"] for entry in entries)
            p99_us = statistics.median(entry["p99_us"] for entry in entries)
            figures = (f"median {median_us / 1000:.2f} ms, p99 {p99_us / 1000:.2f} ms"
                       f" ({statistics.median(spawn_ratios):.1f} × posix_spawn)")
            failures = sum(int(entry["failures"]) for entry in entries)
            if failures:
                figures += f", {failures} failed"
            rss = statistics.median(entry["rss_kb"] for entry in entries)
            label = f"`{name}` in a {rss / 1024:.0f} MiB Qt process ({size_source}){suffix}"
            if name == "StartProgram/Normal" or (name == "StartProgram/Idle" and suffix):
                self.rows.append(Row(part, label, figures, "median < 1 ms", verdict(median_us < 1000)))
            else:
                self.rows.append(Row(part, label, figures))

    # --- 6. Display check --------------------------------------------------

    def private_x_sockets(self):
        """A process holding a network namespace (abstract sockets) and a mount namespace
        with /tmp/.X11-unix and /var/lib/xkb (compiled keymaps) of its own: other X
        servers on this shared machine answer neither Xvfb's nor the check's connections,
        nor write Xvfb's keymap. The holder process, or None."""
        if os.geteuid() != 0 or not shutil.which("nsenter"):
            return None
        ready = os.path.join(self.tmp, "namespaces-ready")
        holder = subprocess.Popen(["unshare", "--net", "--mount", "sh", "-c",
                                   'mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix && '
                                   '{ [ ! -d /var/lib/xkb ] || mount -t tmpfs tmpfs /var/lib/xkb; } && '
                                   ': > "$0" && exec sleep 100000',
                                   ready], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 5
        while not os.path.exists(ready) and holder.poll() is None and time.monotonic() < deadline:
            time.sleep(0.01)
        if not os.path.exists(ready):
            self.end(holder)
            return None
        return holder

    @staticmethod
    def inside(holder, command):
        return command if holder is None else ["nsenter", "-t", str(holder.pid), "-n", "-m", "--"] + command

    def start_xvfb(self, holder=None, screen="64x64x24"):
        """Xvfb on a free display number it picks itself; (process, number) or (None, None)."""
        if not shutil.which("Xvfb"):
            return None, None
        read_end, write_end = os.pipe()
        process = subprocess.Popen(self.inside(holder, ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp",
                                                        # without it the server resets, closing
                                                        # connections, each time the last client goes
                                                        "-noreset", "-screen", "0", screen]), pass_fds=(write_end,),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as ready:
            number = ready.readline().strip()   # written once it takes clients
        if not number:
            self.end(process)
            return None, None
        return process, number

    def start_weston(self, runtime, name):
        """weston, headless, on `name` in `runtime`; the process, or None."""
        if not shutil.which("weston"):
            return None
        process = subprocess.Popen(["weston", "--backend=headless-backend.so", f"--socket={name}",
                                    "--idle-time=0", "--shell=fullscreen-shell.so"],
                                   env=dict(os.environ, XDG_RUNTIME_DIR=runtime),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and process.poll() is None:
            if os.path.exists(os.path.join(runtime, name + ".lock")) and os.path.exists(os.path.join(runtime, name)):
                return process
            time.sleep(0.01)
        self.end(process)
        return None

    def part_display_check(self):
        """The check on a live display: the hand-written one it replaced is the reference."""
        part = "7 Display check"
        program = os.path.join(self.bin, "bench_display_check")
        if not os.path.exists(program):
            self.rows.append(Row(part, "all displays", "cannot measure: not built (no git history for the reference)"))
            return
        runtime = os.path.join(self.tmp, "runtime")
        env = {key: value for key, value in self.env.items()
               if key not in ("QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE")}
        env.update(XAUTHORITY=os.path.join(self.tmp, "no-cookies"), XDG_RUNTIME_DIR=runtime,
                   BENCH_CALLS=str(self.args.calls))
        weston_name = f"vlx32-bench-{os.getpid()}"
        holder = self.private_x_sockets()
        try:
            self.display_check_rows(part, program, env, runtime, weston_name, holder)
        finally:
            if holder is not None:
                self.end(holder)

    def display_check_rows(self, part, program, env, runtime, weston_name, holder):
        for display, start, extra in (
                ("X11 on Xvfb", lambda: self.start_xvfb(holder), lambda number: {"DISPLAY": f":{number}"}),
                ("Wayland on weston", lambda: (self.start_weston(runtime, weston_name), weston_name),
                 lambda name: {"WAYLAND_DISPLAY": name})):
            log(f"display check: {display}")
            server, address = start()
            if server is None:
                self.rows.append(Row(part, display, "cannot measure: the server did not start"))
                continue
            try:
                out = subprocess.run(self.inside(holder, [program]), env=dict(env, **extra(address)),
                                     capture_output=True, text=True)
            finally:
                server.terminate()
                try:
                    server.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    self.end(server)
            if out.returncode != 0:
                self.rows.append(Row(part, display, f"cannot measure: {out.stderr.strip()[:80]}"))
                continue
            result = {key: float(value) for key, value in (item.split("=") for item in out.stdout.split())}
            self.rows.append(Row(part, f"hand-written check (before), {display}",
                                 f"1 (= {result['before_p50_us']:.0f} µs, p90 {result['before_p90_us']:.0f} µs)"))
            ratio = result["ratio_p50"]   # call by call, the median of the pairs' ratios
            self.rows.append(Row(part, f"libxcb / libwayland-client in a bounded child, {display}",
                                 f"{ratio:.1f} (= {result['now_p50_us'] / 1000:.2f} ms, "
                                 f"p90 {result['now_p90_us'] / 1000:.2f} ms)"))

    # --- 8. The front: starts without Qt ------------------------------------

    def windowless_env(self):
        env = {k: v for k, v in self.env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        return dict(env, XDG_SESSION_TYPE="tty")

    @staticmethod
    def run_time_us(command, env):
        """Spawn to exit, in microseconds. What it prints goes nowhere: into the bench's
        standard output it would land before the table."""
        started = time.perf_counter_ns()
        pid = os.posix_spawn(command[0], command, env,
                             file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)])
        os.waitpid(pid, 0)
        return (time.perf_counter_ns() - started) / 1e3

    def burst(self, command, env, count):
        """`count` starts at once, each timed from its exec to its program's first
        instruction: the median, the whole burst's wall time (ms), and how many started."""
        timer = os.path.join(self.bin, "bench_exec_timer")
        started = time.perf_counter()
        procs = []
        for i in range(count):
            fifo = f"{self.fifo}.{i}"
            procs.append(subprocess.Popen([timer, fifo, "20000"] + command,
                                          env=dict(env, BENCH_STAMP_FIFO=fifo), stdout=subprocess.PIPE, text=True))
        values = []
        for proc in procs:
            out = proc.communicate()[0]
            if proc.returncode == 0:
                values.append(float(out))
        wall = (time.perf_counter() - started) * 1e3
        self.reap_orphans()
        return (statistics.median(values) if values else None), wall, len(values)

    def part_front(self):
        """Starts that open no window, with no bus and no display, beside nice."""
        part = "8 Front"
        log("the front: starts without Qt")
        bare = self.windowless_env()
        nice = shutil.which("nice")
        timer = os.path.join(self.bin, "bench_exec_timer")
        ref_start, own_start = "reference: `nice -n 0 PROGRAM`", "`vlx32 PROGRAM /N` without a bus or a display"
        ref_version, own_version = "reference: `nice --version`", "`vlx32 --version`"
        starts, versions, rss = [], [], {"nice": [], "vlx32": []}
        pairs = (("nice", [nice, "-n", "0", self.stamp]), ("vlx32", [self.vlx32, self.stamp, "/N"]))
        for _ in range(self.args.starts):
            starts.append({name: self.exec_time_us(command, {}, bare)
                           for name, (_, command) in zip((ref_start, own_start), pairs)})
            versions.append({name: self.run_time_us(command, bare)
                             for name, command in ((ref_version, [nice, "--version"]),
                                                   (own_version, [self.vlx32, "--version"]))})
            for name, command in pairs:
                out = subprocess.run([timer, self.fifo, "10000"] + command,
                                     env=dict(bare, BENCH_STAMP_FIFO=self.fifo, BENCH_MAXRSS="1"),
                                     capture_output=True, text=True)
                if out.returncode == 0:
                    rss[name].append(int(out.stdout.split()[-1]))
            self.reap_orphans()
        self.rows += ratio_rows(part, starts, ref_start, [own_start], {own_start: 1.25})
        self.rows += ratio_rows(part, versions, ref_version, [own_version], {own_version: 1.0})
        if rss["vlx32"] and rss["nice"]:
            peak = max(rss["vlx32"]) / 1024
            self.rows.append(Row(part, "`vlx32 PROGRAM /N` without a display, peak RSS",
                                 f"{peak:.1f} MiB (`nice -n 0 PROGRAM` {max(rss['nice']) / 1024:.1f} MiB)", "≤ 3 MiB",
                                 verdict(peak <= 3)))
        # A burst of windowless starts.
        for name, command in (("`nice -n 0 PROGRAM`", [nice, "-n", "0", self.stamp]),
                              ("`vlx32 PROGRAM /N`", [self.vlx32, self.stamp, "/N"])):
            median, wall, started = self.burst(command, bare, 100)
            figures = (f"{started} of 100 started, median {median / 1000:.1f} ms, wall {wall:.0f} ms"
                       if median is not None else "cannot measure: no time stamp arrived")
            self.rows.append(Row(part, f"100 windowless starts at once, {name}", figures))
        self.part_window()

    def part_window(self):
        """On an Xvfb of the bench's own (no window manager): the program's start with a
        display beside the same start without one, then vlx32's window beside the minimal
        Qt window with one captioned button (a window that draws text, as vlx32's does):
        exec to the window mapped, and VmHWM with the window up."""
        part = "8 Front"
        log("the front: the window on Xvfb")
        server, number = self.start_xvfb(screen="640x480x24")
        try:
            if not number:
                self.rows.append(Row(part, "with a display", "cannot measure: Xvfb did not start"))
                return
            bare = self.windowless_env()
            on_x = self.on_display(bare, ":" + number)
            window_program = os.path.join(self.bin, "bench_minimal_window")
            env_map = dict(on_x, BENCH_WINDOW_PROGRAM=os.path.join(self.bin, "bench_window_program"))
            mapper = os.path.join(self.bin, "bench_map_timer")
            minimal, own, libexec = ("exec to window mapped on Xvfb: minimal Qt window with one captioned button",
                                     "exec to window mapped on Xvfb: vlx32, the window module loaded with dlopen",
                                     "exec to window mapped on Xvfb: a front starting a private window program")
            map_cases = ((minimal, [window_program], {"BENCH_TEXT": "1"}), (own, [self.vlx32], {}),
                         (libexec, [os.path.join(self.bin, "bench_libexec_front")], {}))
            with_display, without = "on Xvfb", "without a display"
            starts, maps = [], []
            for _ in range(self.args.starts):
                starts.append({with_display: self.exec_time_us([self.vlx32, self.stamp, "/N"], {}, on_x),
                               without: self.exec_time_us([self.vlx32, self.stamp, "/N"], {}, bare)})
                got = {}
                for name, command, extra in map_cases:
                    out = subprocess.run([mapper, "10000"] + command, env=dict(env_map, **extra),
                                         stdin=subprocess.DEVNULL, capture_output=True, text=True)
                    got[name] = float(out.stdout) if out.returncode == 0 else None
                maps.append(got)
            ratios = pairwise(starts, with_display, without)
            if ratios:
                late = statistics.median(got[with_display] - got[without] for got in starts
                                         if got[with_display] is not None and got[without] is not None)
                self.rows.append(Row(part, "`vlx32 PROGRAM /N` on Xvfb, exec to PROGRAM's first instruction",
                                     f"{statistics.median(ratios):.2f} × without a display (= "
                                     f"{ms(median_of(starts, with_display))} against {ms(median_of(starts, without))})",
                                     "≤ windowless + display check", verdict(late <= 1000)))
            self.rows += ratio_rows(part, maps, minimal, [own, libexec], {own: 1.1},
                                    absolute=lambda us: f"{us / 1000:.1f} ms", cannot="no window was mapped")
            # The peak with the window up, on the same display.
            reference, vlx32_peak = ("VmHWM on Xvfb: minimal Qt window with one captioned button",
                                     "VmHWM on Xvfb: vlx32 interactive")
            peaks = [{reference: self.peak_kb([window_program], dict(on_x, BENCH_STAY="1", BENCH_TEXT="1")),
                      vlx32_peak: self.peak_kb([self.vlx32], on_x)} for _ in range(self.args.rounds)]
            self.rows += ratio_rows(part, peaks, reference, [vlx32_peak], {vlx32_peak: 1.15},
                                    absolute=lambda kb: f"{kb / 1024:.1f} MiB", cannot="it did not stay up")
        finally:
            if server is not None:
                self.end(server)

    # --- 9. The command form ------------------------------------------------

    def part_command_form(self, pinned):
        """vlx32 [SWITCH] -- PROGRAM against the peers it stands in for: its start-up
        without a bus beside nice and chrt, and Idle in the session groups' layout
        beside the program form, nice and chrt --idle 0. The desktop layout's rows and
        the real manager's are in desktop_layout.py and real_manager_startup.py."""
        part = "9 Command form"
        log("the command form: start-up")
        bare = self.windowless_env()
        nice, chrt = shutil.which("nice"), shutil.which("chrt")
        pairs = [
            ("`vlx32 /N -- PROGRAM` vs `nice -n 0 PROGRAM`", [nice, "-n", "0", self.stamp],
             [self.vlx32, "/N", "--", self.stamp]),
            ("`vlx32 /I -- PROGRAM` vs `chrt -i 0 PROGRAM`", [chrt, "-i", "0", self.stamp],
             [self.vlx32, "/I", "--", self.stamp]),
        ]
        for label, reference, own in pairs:
            ours, theirs = label.split(" vs ")
            ours, theirs = f"{ours} without a bus", f"reference: {theirs}, without a bus"
            rounds = [{theirs: self.exec_time_us(reference, {}, bare), ours: self.exec_time_us(own, {}, bare)}
                      for _ in range(self.args.starts)]
            self.rows += ratio_rows(part, rounds, theirs, [ours], {ours: 1.2})
        if not pinned:
            self.rows.append(Row(part + " Idle", "all starters", "cannot measure: no CPU to pin to"))
            return
        hog = self.hog
        # A hog started from a terminal runs in the terminal's session: a session of its
        # own here (setsid -f), beside the stand-in's; run in the stand-in's own
        # session, it shows Idle against the terminal's own work.
        no_bus = ["env", "-u", "DBUS_SESSION_BUS_ADDRESS"]
        starters = [
            ("reference: `chrt --idle 0` in the stand-in's session group", ["chrt", "--idle", "0", hog]),
            ("`nice -n 19`, from a terminal (a session of its own)", ["setsid", "-f", "nice", "-n", "19", hog]),
            ("`chrt --idle 0`, from a terminal", ["setsid", "-f", "chrt", "--idle", "0", hog]),
            ("`vlx32 HOG /I`, from a terminal", ["setsid", "-f"] + no_bus + [self.vlx32, hog, "/I"]),
            ("`vlx32 /I -- HOG`, from a terminal", ["setsid", "-f"] + no_bus + [self.vlx32, "/I", "--", hog]),
            ("`vlx32 /I -- HOG`, in the stand-in's own session", no_bus + [self.vlx32, "/I", "--", hog]),
        ]
        iterations = self.calibrate()
        ratios = self.idle_rounds(starters, iterations, "command form idle")
        for index, (name, _) in enumerate(starters):
            self.rows.append(Row(part + " Idle", *desktop_layout.idle_row(name, index == 0, ratios[name])))

    # --- The table ---------------------------------------------------------

    def run(self):
        pinned, raise_ok, drop_ok = self.can_pin(), self.can_raise(), self.can_drop()
        window = self.window_available()
        cores = os.cpu_count()
        allowed = len(os.sched_getaffinity(0))
        try:
            with open("/proc/sys/kernel/sched_autogroup_enabled") as file:
                autogroups = "on" if file.read().strip() == "1" else "off"
        except OSError:
            autogroups = "absent"
        header = (f"{cores} cores ({allowed} allowed), Linux {platform.release()}, "
                  f"autogroups {autogroups}, pinned to CPU {self.cpu if pinned else '-'}, "
                  f"right to raise priority: {'yes' if raise_ok else 'no'}, "
                  f"vlx32 main window: {'yes' if window else 'not yet'}")
        log(header)
        for step in self.parts(pinned, raise_ok, drop_ok, window)[self.args.only or "all"]:
            step()
        self.print_table(header)

    def parts(self, pinned, raise_ok, drop_ok, window):
        """What each --only runs, and the whole run ("all"), as lists of steps; a new part
        adds its step here and its name to --only."""
        idle_load = [lambda: self.part_idle_full_load(pinned)] if self.args.load_rounds > 0 else []
        click = lambda own: lambda: self.part_click(own, "vlx32's own peak size", drop_ok)

        def memory_then_click():
            own, minimal = self.part_memory(window)
            if own:
                self.part_click(own, "vlx32's own peak size", drop_ok)
            else:
                self.part_click(minimal, "the minimal Qt window's peak size", drop_ok)
        return {
            "idle": [lambda: self.part_idle(pinned, window)] + idle_load,
            "idle-load": idle_load,
            "share": [lambda: self.part_share(pinned, raise_ok, drop_ok)],
            "desktop": [lambda: desktop_layout.part_desktop(self, pinned, raise_ok, Row)],
            "start-up": [self.part_startup],
            "real-manager": [self.part_startup_real_manager],
            "display-check": [self.part_display_check],
            "front": [self.part_front],
            "window": [self.part_window],
            "command": [lambda: self.part_command_form(pinned),
                        lambda: desktop_layout.part_command_form_desktop(self, pinned, Row)],
            "memory": [lambda: self.part_memory(window)],
            "back-to-back": [lambda: back_to_back.part_back_to_back(self, DROP_RIGHTS, drop_ok, Row)],
            "start-program": [click(28 * 1024)],
            "all": [lambda: self.part_idle(pinned, window)] + idle_load + [
                lambda: self.part_share(pinned, raise_ok, drop_ok),
                lambda: desktop_layout.part_desktop(self, pinned, raise_ok, Row),
                self.part_startup, self.part_startup_real_manager, self.part_display_check, self.part_front,
                lambda: self.part_command_form(pinned),
                lambda: back_to_back.part_back_to_back(self, DROP_RIGHTS, drop_ok, Row), memory_then_click],
        }

    def print_table(self, header):
        print(f"\n{header}\n")
        print("| part | started by / measured | figures (ratios to the part's reference) | goal | |")
        print("|---|---|---|---|---|")
        for row in sorted(self.rows, key=lambda row: row.part):
            print(f"| {row.part} | {row.what} | {row.figures} | {row.goal} | {row.verdict} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vlx32", required=True)
    parser.add_argument("--bin-dir", required=True)
    parser.add_argument("--rounds", type=int, default=3,
                        help="rounds of the idle, StartProgram and memory parts (median taken)")
    parser.add_argument("--load-rounds", type=int, default=3,
                        help="rounds of the idle part with every CPU busy (median taken; 0 skips it)")
    parser.add_argument("--only", choices=["idle", "idle-load", "share", "start-up", "start-program", "desktop",
                                           "real-manager", "display-check", "front", "window", "command", "memory",
                                           "back-to-back"],
                        help="run only this part (window: part 8's rows on Xvfb)")
    parser.add_argument("--seconds", type=int, default=3, help="length of one idle or share measurement")
    parser.add_argument("--starts", type=int, default=15, help="start-up measurements per starter")
    parser.add_argument("--calls", type=int, default=300, help="StartProgram calls timed")
    args = parser.parse_args()
    bench = Bench(args)
    try:
        bench.run()
    finally:
        bench.cleanup()


if __name__ == "__main__":
    main()
