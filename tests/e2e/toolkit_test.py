"""vlx32 where a display answers but the window toolkit cannot start, or starts on what it was
handed: the command line's program is started all the same and vlx32 exits with its status;
interactive mode opens its window where Qt can, and otherwise says why in one line and exits 125.
Qt never gets to abort the process, and vlx32 never waits on a window that will not come."""

import glob
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import threading
import time

import harness
import slow_display
import wayland_test
import window_test
from harness import check

QT_PLATFORMS = sorted(glob.glob("/usr/lib/*/qt6/plugins/platforms"))


def private_mounts(args):
    """The command prefix for a mount namespace of the run's own whose mounts reach no
    other (tests/private_mounts: in a chroot too), with a user namespace for a process
    without rights; or the reason the kernel gives none, for the row to skip."""
    helper = [os.path.join(args.build_dir, "tests/private_mounts")]
    if not harness.has(harness.SYS_ADMIN):
        helper = ["unshare", "--user", "--map-root-user", *helper]
    tried = subprocess.run([*helper, "true"], capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if tried.returncode != 0:
        return None, f"the kernel gives this process no mount namespace: {tried.stderr.strip()}"
    return helper, None


def without_wayland_plugin(args, scratch):
    """Qt's platform plugins as on a machine without qt6-wayland: a copy without it, mounted
    over Qt's own folder in a mount namespace of the run's own."""
    check(QT_PLATFORMS, "no Qt platform plugin folder")
    copy = scratch.sub("platforms")
    for path in glob.glob(os.path.join(QT_PLATFORMS[0], "*.so")):
        if not os.path.basename(path).startswith("libqwayland"):
            shutil.copy(path, copy)
    helper, _ = private_mounts(args)
    return [*helper, "sh", "-c", 'mount --bind "$1" "$2" && shift 2 && exec "$@"', "sh", copy, QT_PLATFORMS[0]]


def address_space(mib):
    return lambda: resource.setrlimit(resource.RLIMIT_AS, (mib << 20, mib << 20))


def open_files(count):
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (count, count))


class Displays:
    """A headless weston and a bare Xvfb, each on a name of its own."""

    def __init__(self, scratch):
        self.weston = wayland_test.WestonSession(scratch)
        check(not self.weston.failed, str(self.weston.failed))
        self.x_display = wayland_test.bare_xvfb(scratch, 640, 480)
        self.scratch = scratch

    def env(self, wayland, x):
        env = harness.clean_env(self.scratch, self.x_display if x else None)
        if wayland:
            env.update(WAYLAND_DISPLAY=self.weston.SOCKET, XDG_SESSION_TYPE="wayland")
        if "ASAN_OPTIONS" in env:
            # As under weston in wayland_test: frames in Wayland's libraries for the suppressions.
            env["ASAN_OPTIONS"] += ":fast_unwind_on_malloc=0"
        return env


# (name, with weston, with X, extra environment, run under, limits,
#  the command line's line on stderr (None: none, the window counted down),
#  interactive mode: a piece of its one line with exit 125, or None: its window opens)
ROWS = [
    ("no_wayland_plugin", True, False, {}, without_wayland_plugin, None,
     "libqwayland-generic.so) is not installed", "libqwayland-generic.so) is not installed"),
    ("no_wayland_plugin_but_x_answers", True, True, {}, without_wayland_plugin, None, None, None),
    ("stale_wayland_socket", True, False, {"WAYLAND_SOCKET": "{closed}"}, None, None, None, None),
    ("handed_wayland_connection", True, False, {"WAYLAND_SOCKET": "{handed}", "QT_QPA_PLATFORM": "wayland",
                                                "WAYLAND_DISPLAY": None}, None, None, None, None),
    ("address_space_of_90_mib_on_x", False, True, {}, None, address_space(90), "ulimit -v", "ulimit -v"),
    ("address_space_of_90_mib_on_wayland", True, False, {}, None, address_space(90), "ulimit -v", "ulimit -v"),
    ("seven_open_files_on_x", False, True, {}, None, open_files(7), "ulimit -n", "ulimit -n"),
    ("seven_open_files_on_wayland", True, False, {}, None, open_files(7), "ulimit -n", "ulimit -n"),
]


def run_row(args, scratch, displays, row, interactive):
    name, wayland, x, extra, under, limits, cmd_line, interactive_line = row
    env = displays.env(wayland, x)
    handed = None
    pass_fds = ()
    for key, value in extra.items():
        if value is None:
            env.pop(key, None)
        elif value == "{closed}":
            fd = os.open("/dev/null", os.O_RDONLY)
            os.close(fd)
            env[key] = str(fd)
        elif value == "{handed}":
            handed = socket.socket(socket.AF_UNIX)
            handed.connect(os.path.join(scratch.runtime, displays.weston.SOCKET))
            env[key] = str(handed.fileno())
            pass_fds = (handed.fileno(),)
        else:
            env[key] = value
    prefix = under(args, scratch) if under else []
    params = [] if interactive else [args.probe, "/N"]
    if os.path.exists(scratch.report):
        os.remove(scratch.report)
    started = time.monotonic()
    proc = subprocess.Popen([*prefix, args.vlx32, *params], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, preexec_fn=limits,
                            pass_fds=pass_fds)
    if handed:
        handed.close()
    window_opens = interactive and interactive_line is None
    try:
        stderr = proc.communicate(timeout=5 if window_opens else 30)[1]
    except subprocess.TimeoutExpired:
        if not window_opens:
            proc.kill()
            proc.communicate()
            raise harness.Failure(f"{name}: vlx32 still running after 30 s")
        # Interactive and still there: its window is up. Done with it.
        proc.send_signal(signal.SIGTERM)
        stderr = proc.communicate(timeout=10)[1]
        lines = [line for line in stderr.splitlines() if line.startswith("vlx32:")]
        check(not lines, f"{name}: the window's run said {lines}")
        print(f"{name}: interactive window stays open")
        return
    took = time.monotonic() - started
    rc = proc.returncode
    check(rc >= 0, f"{name}: killed by signal {-rc}; stderr {stderr!r}")
    print(f"{name}: {'interactive' if interactive else 'command line'} exits {rc} after {took:.2f} s")
    ours = [line for line in stderr.splitlines() if line.startswith("vlx32:")]
    if interactive:
        check(not window_opens, f"{name}: the window did not stay open: exit {rc}, stderr {stderr!r}")
        check(rc == 125, f"{name}: exit {rc}, want 125; stderr {stderr!r}")
        check(stderr.count("\n") == 1 and interactive_line in stderr,
              f"{name}: stderr {stderr!r}, want one line naming {interactive_line!r}")
        return
    check(rc == 0, f"{name}: exit {rc}, want 0; stderr {stderr!r}")
    harness.read_report(scratch.report, timeout=2.0)
    if cmd_line is None:
        check(not ours, f"{name}: said {ours}, want the window's countdown")
        check(took >= 1.9, f"{name}: ended after {took:.2f} s: no countdown ran")
    else:
        check(stderr.count("\n") == 1 and cmd_line in stderr,
              f"{name}: stderr {stderr!r}, want one line naming {cmd_line!r}")


def sanitized(build_dir):
    with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
        return re.search(r"^VLX32_SANITIZE:BOOL=ON$", f.read(), re.M) is not None


def toolkit_failures(args, scratch):
    if reason := wayland_test.wayland_plugin_missing():
        return reason
    displays = Displays(scratch)
    failures = []
    _, no_mounts = private_mounts(args)
    for row in ROWS:
        if row[5] and row[0].startswith("address_space") and sanitized(args.build_dir):
            print(f"{row[0]}: not under AddressSanitizer, whose shadow memory needs terabytes of address space")
            continue
        if row[4] is without_wayland_plugin and no_mounts:
            print(f"{row[0]}: skipped: {no_mounts}")
            continue
        for interactive in (False, True):
            try:
                run_row(args, scratch, displays, row, interactive)
            except harness.Failure as failure:
                failures.append(str(failure))
    check(not failures, "\n".join(failures))


def display_that_dies_during_the_countdown(args, scratch):
    """The X server or the compositor ends while the window counts down: one line, and
    the exit status is the start's."""
    failures = []
    for name in ("xvfb", "weston"):
        if name == "weston" and wayland_test.wayland_plugin_missing():
            continue
        if name == "xvfb":
            read_end, write_end = os.pipe()
            server = harness.spawn(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "640x480x24",
                                    "-nolisten", "tcp", "-noreset"], env=dict(os.environ), pass_fds=(write_end,),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            os.close(write_end)
            with os.fdopen(read_end) as f:
                env = harness.clean_env(scratch, ":" + f.readline().strip())
        else:
            session = wayland_test.WestonSession(scratch)
            check(not session.failed, str(session.failed))
            server, env = session.weston, dict(session.env)
            env.pop("WAYLAND_DEBUG", None)
        if os.path.exists(scratch.report):
            os.remove(scratch.report)
        proc = subprocess.Popen([args.vlx32, args.probe, "/N"], env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        harness.read_report(scratch.report)
        time.sleep(1.0)  # the window is up and counting
        harness.stop(server)
        try:
            stderr = proc.communicate(timeout=20)[1]
        except subprocess.TimeoutExpired:
            proc.kill()
            stderr = proc.communicate()[1]
            failures.append(f"{name}: vlx32 still running 20 s after its display ended")
            continue
        ours = [line for line in stderr.splitlines() if line.startswith("vlx32:")]
        print(f"{name}: exit {proc.returncode}, {ours}")
        if proc.returncode != 0 or len(ours) != 1 or "the window toolkit failed" not in ours[0]:
            failures.append(f"{name}: exit {proc.returncode}, want 0 and one line; stderr {stderr!r}")
    check(not failures, "\n".join(failures))


# Each way, as over ssh -X across a continent and more (~240 ms a round trip there):
# Qt's start on X then takes some 70 of them, well past the 10 s a fast display needs.
# Its start on Wayland takes some 12: a link far slower still, as for waypipe over a
# satellite, takes it past them too.
FAR_AWAY = 0.2
FAR_AWAY_ON_WAYLAND = 0.6


def slow_display_gets_its_window(args, scratch, name="x11"):
    """A display far away but answering: the window opens, however long Qt's start takes,
    on X behind a delaying proxy, and on Wayland behind one."""
    if name == "wayland" and (reason := wayland_test.wayland_plugin_missing()):
        return reason
    if name == "x11":
        session = harness.XSession(scratch)
        proxy, display = slow_display.x_display(session.display, FAR_AWAY)
        env = dict(session.env, DISPLAY=display)
        # Seen on the server itself, past the proxy.
        shown = lambda: session.find_windows(window_test.MAIN_TITLE)
    else:
        weston = wayland_test.WestonSession(scratch)
        check(not weston.failed, str(weston.failed))
        proxy, socket_name = slow_display.wayland_display(scratch.runtime, weston.SOCKET, FAR_AWAY_ON_WAYLAND)
        env = dict(weston.env, WAYLAND_DISPLAY=socket_name)
        env.pop("WAYLAND_DEBUG", None)
        shown = lambda: any(title == window_test.MAIN_TITLE for title, _ in weston.views())
    started = time.monotonic()
    proc = harness.spawn([args.vlx32], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        harness.wait_until(f"{name}: the main window", lambda: proc.poll() is not None or shown(),
                           timeout=110, interval=0.25)
        took = time.monotonic() - started
        if proc.poll() is not None:
            raise harness.Failure(f"{name}: vlx32 exit {proc.returncode} after {took:.1f} s, no window: "
                                  f"{proc.stderr.read()!r}")
        print(f"{name}: the window is there after {took:.1f} s, {proxy.connections} connections through the proxy")
        proc.terminate()
        stderr = proc.communicate(timeout=30)[1]
        ours = [line for line in stderr.splitlines() if line.startswith("vlx32:")]
        check(not ours, f"{name}: the window's run said {ours}")
    finally:
        proxy.close()


STOPPED = re.escape("vlx32: the window toolkit failed: the display stopped answering: no reply within 10 s\n")
# The bound grows by 200 of the display's round trips, which a loaded machine makes
# slower than a millisecond: a start that waits on something else ends at 10 s and a
# little more, never much more.
NO_WINDOW = r"vlx32: the window toolkit failed: no window within 1[0-9] s\n"


def display_that_stops_answering_during_the_start(args, scratch):
    """A display that stops answering after the check, before Qt connects or halfway through
    Qt's start on a slow link: one line, the start's exit status, no window ever. A start
    that waits on something else while the display answers fast still ends at 10 s."""
    session = harness.XSession(scratch)
    fifo = os.path.join(scratch.path, "fonts.conf")
    os.mkfifo(fifo)  # fontconfig's open of it waits for a writer that never comes
    # (row, delay each way, seconds after the display check's connection the proxy stalls
    # from the next connection on, whatever that one is (None: never), extra environment,
    # the line).
    rows = [
        ("before_qt_connects", 0.0, 0.0, {}, STOPPED),
        ("halfway_through_a_slow_start", FAR_AWAY, 4.0, {}, STOPPED),
        ("waits_on_something_else", 0.0, None, {"FONTCONFIG_FILE": fifo}, NO_WINDOW),
    ]
    failures = []
    for name, delay, after, extra, line in rows:
        for params in ([], [args.probe, "/N"]):
            proxy, display = slow_display.x_display(session.display, delay)
            if after is not None:
                proxy.stall_from(2, after)
            if os.path.exists(scratch.report):
                os.remove(scratch.report)
            try:
                result = subprocess.run([args.vlx32, *params], env=dict(session.env, DISPLAY=display, **extra),
                                        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=100)
            except subprocess.TimeoutExpired:
                failures.append(f"{name}: vlx32 still running after 100 s")
                continue
            finally:
                proxy.close()
            want = 0 if params else 125
            print(f"{name}{' with a program' if params else ''}: exit {result.returncode}, {result.stderr!r}")
            if result.returncode != want or not re.fullmatch(line, result.stderr):
                failures.append(f"{name}: exit {result.returncode}, stderr {result.stderr!r}; want {want} and {line!r}")
            if params and not os.path.exists(scratch.report):
                failures.append(f"{name}: the program was not started")
    check(not failures, "\n".join(failures))


def x_server_at_its_client_limit(args, scratch):
    """More command-line starts at once than the X server takes clients: every program starts,
    every vlx32 exits 0, and one that got no window says so in one line."""
    read_end, write_end = os.pipe()
    harness.spawn(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "640x480x24", "-nolisten", "tcp",
                   "-noreset", "-maxclients", "64"], env=dict(os.environ), pass_fds=(write_end,),
                  stdout=subprocess.DEVNULL, stderr=open(os.path.join(scratch.path, "xvfb.log"), "w"))
    os.close(write_end)
    with os.fdopen(read_end) as f:
        number = f.readline().strip()
    check(number.isdigit(), "Xvfb did not report a display number")
    env = harness.clean_env(scratch, ":" + number)
    count = 150
    results = [None] * count

    def start(i):
        run_env = dict(env, VLX32_PROBE_OUT=os.path.join(scratch.path, f"report-{i}"))
        try:
            results[i] = subprocess.run([args.vlx32, args.probe, "/N"], env=run_env, capture_output=True, text=True,
                                        timeout=60, stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            results[i] = "timed out"

    threads = [threading.Thread(target=start, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    problems = []
    no_window = 0
    for i, result in enumerate(results):
        if not os.path.exists(os.path.join(scratch.path, f"report-{i}")):
            time.sleep(1)
        if not os.path.exists(os.path.join(scratch.path, f"report-{i}")):
            problems.append(f"start {i}: the program did not start")
        if result == "timed out":
            problems.append(f"start {i}: vlx32 still running after 60 s")
            continue
        if result.returncode != 0:
            problems.append(f"start {i}: exit {result.returncode}: {result.stderr!r}")
        ours = [line for line in result.stderr.splitlines() if line.startswith("vlx32:")]
        if len(ours) > 1:
            problems.append(f"start {i}: {ours}")
        no_window += bool(ours)
    print(f"{count} starts, {no_window} without a window")
    check(not problems, "\n".join(problems[:10]))


def starts_no_session_bus(args, scratch):
    """As under pkexec: root, the user's HOME and DISPLAY, no session bus address. Neither
    Qt nor anything else starts a bus, nothing appears in the home, and a program started
    from the window gets the environment as vlx32 received it."""
    home = scratch.sub("fresh-home")
    session = window_test.start_session(scratch)
    session.env.update(HOME=home)
    session.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    before = set(bus_daemons(home))
    run = window_test.Vlx32(session, args)
    window = session.wait_window(window_test.MAIN_TITLE)
    session.wait_active(window)
    session.xdotool("type", "--delay", "10", args.probe)
    session.xdotool("key", "Tab", "Tab", "space")  # Normal
    window_test.take_report(scratch)
    with open(scratch.report + ".env", "rb") as f:
        names = [entry.split(b"=", 1)[0] for entry in f.read().split(b"\0") if entry]
    check(b"DBUS_SESSION_BUS_ADDRESS" not in names, "the program got vlx32's own bus address")
    check(window_test.quit_from_menu(session, window, run) == 0, "Quit did not end vlx32 cleanly")
    started = set(bus_daemons(home)) - before
    check(not started, f"bus daemons started for the home: {sorted(started)}")
    left = sorted(os.path.relpath(os.path.join(folder, name), home)
                  for folder, dirs, files in os.walk(home) for name in dirs + files)
    check(not left, f"the home holds {left}")


def bus_daemons(home):
    """dbus-daemon and dbus-launch processes running with `home` as their HOME."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            # Bytes: another process's name need not be UTF-8.
            with open(f"/proc/{pid}/comm", "rb") as f:
                comm = f.read().rstrip(b"\n")
            if comm not in (b"dbus-daemon", b"dbus-launch"):
                continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                if b"HOME=" + home.encode() + b"\0" in f.read():
                    yield f"{comm.decode()}[{pid}]"
        except OSError:
            continue


def no_qt_without_a_window(args, scratch):
    """--version and a start without a display initialise no Qt library."""
    env = harness.clean_env(scratch)
    env["LD_DEBUG"] = "libs"
    for params in (["--version"], [args.probe, "/N"]):
        result = subprocess.run([args.vlx32, *params], env=env, capture_output=True, text=True, timeout=30,
                                stdin=subprocess.DEVNULL)
        check(result.returncode == 0, f"vlx32 {' '.join(params)}: exit {result.returncode}")
        inits = re.findall(r"calling init: (\S+)", result.stderr)
        check(inits, f"vlx32 {' '.join(params)}: LD_DEBUG=libs said nothing")
        qt = [path for path in inits if "libQt" in os.path.basename(path)]
        check(not qt, f"vlx32 {' '.join(params)} initialised {qt}")
        print(f"vlx32 {' '.join(params)}: {len(inits)} libraries initialised, none of Qt")


# What vlx32 loads only when it needs it, and what those libraries bring along.
BUS_LIBRARIES = ("libsystemd.so", "libgcrypt.so", "liblz4.so", "libzstd.so", "liblzma.so", "libcap.so")
DISPLAY_LIBRARIES = ("libxcb.so", "libwayland-client.so", "libXau.so", "libXdmcp.so", "libffi.so")


def loaded_by(folder):
    """What LD_DEBUG=libs wrote, process by process ({pid: text}), by the pid each line
    starts with: LD_DEBUG_OUTPUT's files, since the display check's child sends its
    standard error elsewhere (and, forked, writes into its parent's file)."""
    found = {}
    for path in glob.glob(os.path.join(folder, "ld.*")):
        with open(path, errors="replace") as f:
            for m in re.finditer(r"^\s*(\d+):(.*)$", f.read(), re.M):
                found[int(m.group(1))] = found.get(int(m.group(1)), "") + m.group(2) + "\n"
        os.remove(path)
    return found


def no_bus_or_display_library_without_their_need(args, scratch):
    """--version, a start without a session bus and the command form map neither libsystemd
    nor the display libraries, nor what those link; a bus address that names no listening
    socket loads nothing either. With a display to ask, only the check's child loads libxcb:
    the same look catches a library that is loaded."""
    silent = scratch.sub("no-bus-here")
    logs = scratch.sub("ld-debug")
    rows = [
        ("--version", ["--version"], {}, False),
        ("windowless start", [args.probe, "/N"], {}, False),
        ("command form", ["/N", "--", args.probe], {}, False),
        ("bus address naming no socket", [args.probe, "/N"],
         {"DBUS_SESSION_BUS_ADDRESS": f"unix:path={silent}/bus", "VLX32_DEBUG": "scope"}, False),
        ("a display to ask (none answers)", [args.probe, "/N"], {"DISPLAY": ":79"}, True),
    ]
    unneeded = BUS_LIBRARIES + DISPLAY_LIBRARIES
    failures = []
    for name, params, extra, asks_display in rows:
        if os.path.exists(scratch.report):
            os.remove(scratch.report)
        env = dict(harness.clean_env(scratch), LD_DEBUG="libs", LD_DEBUG_OUTPUT=os.path.join(logs, "ld"), **extra)
        process = subprocess.Popen([args.vlx32, *params], env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        process.stderr_text = process.communicate(timeout=30)[1]
        if params[0] != "--version":
            harness.read_report(scratch.report)  # the program started all the same
        logged = loaded_by(logs)
        # The command form's vlx32 becomes the program: its file is the program's too.
        own = logged.pop(process.pid, "")
        if process.returncode != 0:
            failures.append(f"{name}: exit {process.returncode}: {process.stderr_text}")
        elif "calling init:" not in own:
            failures.append(f"{name}: LD_DEBUG=libs said nothing of vlx32")
        own_loaded = sorted({lib for lib in unneeded if lib in own})
        if own_loaded:
            failures.append(f"{name}: vlx32 itself loaded {own_loaded}")
        others = "".join(logged.values())
        if asks_display and "libxcb.so" not in others:
            failures.append(f"{name}: the display check's child did not load libxcb")
        if not asks_display and any(lib in others for lib in unneeded):
            failures.append(f"{name}: another process loaded one of {unneeded}")
        print(f"{name}: vlx32 and {len(logged)} other processes, none loaded what it did not need")
    check(not failures, "\n".join(failures))


def missing_or_broken_window_module(args, scratch):
    """A copy of the build tree's vlx32 whose module beside it is missing, not a library,
    or another library: one line, and the command line's program started."""
    libz = sorted(glob.glob("/lib/*/libz.so.1") + glob.glob("/usr/lib/*/libz.so.1"))
    # The module of a build whose boundary header read otherwise: its token names another hash.
    with open(os.path.join(os.path.dirname(args.vlx32), "vlx32-window.so"), "rb") as f:
        module_bytes = f.read()
    other_build, tokens = re.subn(rb"(window start )([0-9a-f]{16})",
                                  lambda m: m.group(1) + m.group(2)[::-1].translate(bytes.maketrans(
                                      b"0123456789abcdef", b"123456789abcdef0")), module_bytes)
    check(tokens == 1, f"the module holds {tokens} build tokens, want one")
    rows = [("missing", None, "cannot load the window module"),
            ("not_a_library", b"not an ELF file\n", "cannot load the window module"),
            ("another_library", libz[0] if libz else None, "not the window module of this vlx32"),
            ("another_build", other_build, "not the window module of this vlx32")]
    failures = []
    for name, content, piece in rows:
        folder = scratch.sub(f"tree-{name}")
        shutil.copy(args.vlx32, folder)
        open(os.path.join(folder, "CMakeCache.txt"), "w").close()  # a build tree: the module is looked for beside
        module = os.path.join(folder, "vlx32-window.so")
        if isinstance(content, bytes):
            with open(module, "wb") as f:
                f.write(content)
        elif content:
            shutil.copy(content, module)
        vlx32 = os.path.join(folder, "vlx32")
        env = dict(harness.clean_env(scratch), QT_QPA_PLATFORM="offscreen")
        for params, want in (([args.probe, "/N"], 0), ([], 125)):
            if os.path.exists(scratch.report):
                os.remove(scratch.report)
            result = subprocess.run([vlx32, *params], env=env, capture_output=True, text=True, timeout=30,
                                    stdin=subprocess.DEVNULL)
            what = f"{name}, {'command line' if params else 'interactive'}"
            if result.returncode != want:
                failures.append(f"{what}: exit {result.returncode}, want {want}: {result.stderr!r}")
            elif result.stderr.count("\n") != 1 or piece not in result.stderr:
                failures.append(f"{what}: stderr {result.stderr!r}, want one line naming {piece!r}")
            elif params and not os.path.exists(scratch.report):
                failures.append(f"{what}: the program did not start")
            else:
                print(f"{what}: {result.stderr.strip()}")
    check(not failures, "\n".join(failures))


if __name__ == "__main__":
    raise SystemExit(harness.main({
        "slow_display_gets_its_window": slow_display_gets_its_window,
        "wayland_slow_display_gets_its_window": lambda args, scratch: slow_display_gets_its_window(args, scratch,
                                                                                                 "wayland"),
        "display_that_stops_answering_during_the_start": display_that_stops_answering_during_the_start,
        "toolkit_failures": toolkit_failures,
        "x_server_at_its_client_limit": x_server_at_its_client_limit,
        "display_that_dies_during_the_countdown": display_that_dies_during_the_countdown,
        "starts_no_session_bus": starts_no_session_bus,
        "no_qt_without_a_window": no_qt_without_a_window,
        "no_bus_or_display_library_without_their_need": no_bus_or_display_library_without_their_need,
        "missing_or_broken_window_module": missing_or_broken_window_module,
    }, __doc__))
