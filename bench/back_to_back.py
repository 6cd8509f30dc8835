"""Idle starts back to back, as a user without rights: N `vlx32 P /I` against N
`chrt -i 0 P` (P exits at once), in interleaved rounds, the ratio taken per round.
Without CAP_SYS_ADMIN the kernel takes one session group nice write per 100 ms from
the whole machine, so where the group weighs most of the N writes wait their turn:
after vlx32 has exited, in a process of its own. Measured in each layout this
machine can make: where the group weighs (autogroups on, the cpu controller's root)
and, on cgroup v1, where it cannot (a cpu group of its own: no write is made).
"""

import os
import statistics
import subprocess
import sys

CPU_HIERARCHY = "/sys/fs/cgroup/cpu"

# Run as nobody: times N starts of argv one after another (posix_spawn, waitpid),
# then reads each start's stderr until everything that holds it has let go, which is
# not timed, and prints the microseconds and how many starts said something.
DRIVER = r"""
import os, sys, time
count, argv = int(sys.argv[1]), sys.argv[2:]
null = os.open("/dev/null", os.O_RDWR)
ends = []
began = time.monotonic_ns()
for _ in range(count):
    read, write = os.pipe()
    pid = os.posix_spawn(argv[0], argv, os.environ,
                         file_actions=[(os.POSIX_SPAWN_DUP2, null, 0), (os.POSIX_SPAWN_DUP2, null, 1),
                                       (os.POSIX_SPAWN_DUP2, write, 2)])
    os.close(write)
    os.waitpid(pid, 0)
    ends.append(read)
took = (time.monotonic_ns() - began) // 1000
said = 0
for read in ends:
    text = b""
    while chunk := os.read(read, 4096):
        text += chunk
    os.close(read)
    said += bool(text)
print(took, said)
"""


def log(text):
    print(text, file=sys.stderr, flush=True)


def session_groups_weigh():
    """The launcher's rule (launch/session_group.h), read here for the row's name."""
    try:
        with open("/proc/sys/kernel/sched_autogroup_enabled") as file:
            if file.read().strip() != "1":
                return False, "autogroups off"
    except OSError:
        return False, "no autogroups"
    unified = None
    with open("/proc/self/cgroup") as file:
        for line in file:
            hierarchy, controllers, path = line.rstrip("\n").split(":", 2)
            if "cpu" in controllers.split(","):
                return path == "/", f"cgroup v1, cpu group {path}"
            if hierarchy == "0" and not controllers:
                unified = path
    if unified is None or unified == "/":
        return True, "no cpu cgroup"
    try:
        with open("/sys/fs/cgroup/cgroup.subtree_control") as file:
            if "cpu" in file.read().split():
                return False, f"cgroup v2 with cpu handed down, {unified}"
    except OSError:
        pass
    return True, f"cgroup v2 without cpu handed down, {unified}"


def batches(bench, drop_rights, prefix, program, count, rounds):
    """Per round the ratio vlx32 / chrt of N starts each, the order alternating."""
    env = {key: value for key, value in bench.env.items()
           if key not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "QT_QPA_PLATFORM")}
    starters = {"chrt": ["/usr/bin/chrt", "-i", "0", program], "vlx32": [bench.vlx32, program, "/I"]}
    ratios, times, said = [], {"chrt": [], "vlx32": []}, 0
    for index in range(rounds):
        took = {}
        for name in (("chrt", "vlx32") if index % 2 == 0 else ("vlx32", "chrt")):
            out = subprocess.run(prefix + drop_rights + [sys.executable, "-c", DRIVER, str(count)]
                                 + starters[name], env=env, capture_output=True, text=True, check=True).stdout
            micros, lines = map(int, out.split())
            took[name] = micros
            times[name].append(micros)
            if name == "vlx32":
                said += lines
        ratios.append(took["vlx32"] / took["chrt"])
    return ratios, times, said


def part_back_to_back(bench, drop_rights, drop_ok, Row, count=20, rounds=9):
    part = "10 Back to back"
    if not drop_ok:
        bench.rows.append(Row(part, f"{count} `vlx32 P /I` as nobody", "cannot measure: rights cannot be dropped here"))
        return
    program = "/bin/true"
    layouts = [("", [])]
    group = None
    if os.path.exists(os.path.join(CPU_HIERARCHY, "cgroup.procs")):
        group = os.path.join(CPU_HIERARCHY, f"vlx32-bench-b2b-{os.getpid()}")
        os.mkdir(group)
        bench.groups.append(group)
        # The starters move themselves in; the writes of "$$" are the shell's.
        layouts.append((f"in a cpu group of its own ({group})",
                        ["/bin/sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', group]))
    for where, prefix in layouts:
        weighs, layout = session_groups_weigh()
        if where:
            weighs, layout = False, f"cgroup v1, {where}"
        log(f"back to back: {count} starts each, {rounds} rounds, {layout}")
        ratios, times, said = batches(bench, drop_rights, prefix, program, count, rounds)
        ratio = statistics.median(ratios)
        figures = (f"{ratio:.2f} (= {statistics.median(times['vlx32']) / 1000:.1f} ms against "
                   f"{statistics.median(times['chrt']) / 1000:.1f} ms; rounds {min(ratios):.2f}–{max(ratios):.2f}); "
                   f"{said} of {count * rounds} said something")
        what = f"{count} `vlx32 {program} /I` against {count} `chrt -i 0 {program}`, as nobody: {layout}"
        if weighs:
            bench.rows.append(Row(part, what + " (the group weighs: the writes are made after vlx32 exits)",
                                  figures, "the figure, where the group acts"))
        else:
            bench.rows.append(Row(part, what + " (no group write)", figures, "≤ 1.5", "meets" if ratio <= 1.5 else "misses"))
