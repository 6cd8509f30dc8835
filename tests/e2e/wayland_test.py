"""vlx32 with Qt's Wayland platform, as a Wayland desktop runs it: under weston, which leaves
the decoration to the window, and under sway, which draws it (xdg-decoration)."""

import collections
import glob
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import time
import urllib.parse

import harness
import window_test
from harness import check

MAIN_TITLE = "Dorvath Velarix 32, Vers. 1.01"
APP_ID = "io.github.vlx32.Vlx32"
REMEMBERED = "[general]\nprogram=/opt/remembered/prog\n"


def wayland_plugin_missing():
    if not shutil.which("weston"):
        return "needs weston (Debian package weston)"
    if not glob.glob("/usr/lib/*/qt6/plugins/platforms/libqwayland-generic.so"):
        return "needs Qt's Wayland platform plugin (Debian package qt6-wayland)"
    return None


class WestonSession:
    """A weston of its own, its socket in the scratch's private runtime folder: headless, or
    with a seat (pointer and keyboard) as a window on an Xvfb of its own, at `scale`."""

    SOCKET = "vlx32-e2e"

    def __init__(self, scratch, seat=False, scale=1, width=1024, height=768, config=None):
        self.scratch = scratch
        self.scale, self.width, self.height = scale, width, height
        self.log_path = os.path.join(scratch.path, "weston.log")
        env = dict(harness.clean_env(scratch))
        backend = ["--backend=headless-backend.so", f"--width={width}", f"--height={height}"]
        self.x_display = None
        if seat:
            self.x_display = bare_xvfb(scratch, width * scale, height * scale)
            env["DISPLAY"] = self.x_display
            backend = ["--backend=x11-backend.so", f"--width={width}", f"--height={height}", f"--scale={scale}"]
        # --debug lets weston-screenshooter and weston-debug in; pixman so that there is an image to take.
        settings = ["--no-config"]
        if config is not None:  # weston.ini's text
            settings = [f"--config={os.path.join(scratch.path, 'weston.ini')}"]
            with open(settings[0].split("=", 1)[1], "w") as f:
                f.write(config)
        self.weston = harness.spawn(
            ["weston", *backend, "--use-pixman", *settings, "--debug",
             f"--socket={self.SOCKET}", "--idle-time=0"],
            env=env, stdout=subprocess.DEVNULL, stderr=open(self.log_path, "w"))
        socket = os.path.join(scratch.runtime, self.SOCKET)
        deadline = time.monotonic() + 15
        while not os.path.exists(socket):
            if self.weston.poll() is not None or time.monotonic() > deadline:
                self.failed = f"weston did not start: {self.last_log_line()}"
                return
            time.sleep(0.05)
        self.failed = None
        # A Wayland session as a desktop sets it up: no X display, Qt chooses Wayland itself.
        self.env = harness.clean_env(scratch)
        self.env.update(WAYLAND_DISPLAY=self.SOCKET, XDG_SESSION_TYPE="wayland", WAYLAND_DEBUG="client")
        if "ASAN_OPTIONS" in self.env:
            # Wayland's and Mesa's libraries have no frame pointers: without the slow unwinder
            # a leak they keep to the exit shows no frame that its suppression could match.
            self.env["ASAN_OPTIONS"] += ":fast_unwind_on_malloc=0"

    def last_log_line(self):
        with open(self.log_path, errors="replace") as f:
            lines = [line.strip() for line in f if line.strip()]
        return lines[-1] if lines else "(no log)"

    def view_position(self, title):
        """Where weston shows the toplevel titled `title`, in logical pixels, from its scene graph."""
        def position():
            out = subprocess.run(["weston-debug", "scene-graph"], env=self.env, capture_output=True,
                                 text=True, timeout=10).stdout
            found = re.search(r"top-level window '" + re.escape(title) + r"'.*\n\s*position: \((-?\d+), (-?\d+)\)"
                              r" -> \((-?\d+), (-?\d+)\)", out)
            return tuple(int(v) for v in found.groups()) if found else None
        return harness.wait_until(f"weston to show a window titled {title!r}", position, 10.0)

    def views(self):
        """Weston's top-level windows, topmost first: [(title, (x, y, width, height))]."""
        out = subprocess.run(["weston-debug", "scene-graph"], env=self.env, capture_output=True,
                             text=True, timeout=10).stdout
        found = re.findall(r"top-level window '(.*)'.*\n\s*position: \((-?\d+), (-?\d+)\) -> \((-?\d+), (-?\d+)\)", out)
        return [(title, (int(x0), int(y0), int(x1) - int(x0), int(y1) - int(y0))) for title, x0, y0, x1, y1 in found]

    def grab(self):
        """The screen as weston composes it, in device pixels (the output is the X root's only window)."""
        xwd = subprocess.run(["xwd", "-silent", "-root"], env={"DISPLAY": self.x_display}, capture_output=True,
                             timeout=30, check=True).stdout
        return Grab(xwd)

    def xdotool(self, *args):
        subprocess.run(["xdotool", *args], env={"DISPLAY": self.x_display}, check=True, timeout=10,
                       capture_output=True)

    def move_pointer(self, x, y):
        """Puts weston's pointer at x, y of the output's device pixels."""
        # The X backend passes on how far the X pointer moved, and weston keeps its pointer on
        # the output: from two opposite corners on, the two pointers are at the same place.
        self.xdotool("mousemove", "0", "0", "sleep", "0.1", "mousemove", str(self.width * self.scale - 1),
                     str(self.height * self.scale - 1), "sleep", "0.1", "mousemove", str(x), str(y))

    def screenshot(self, png_path):
        """The whole output, as weston composes it, to png_path."""
        result = subprocess.run(["weston-screenshooter"], cwd=self.scratch.path, env=self.env,
                                capture_output=True, text=True, timeout=20)
        shots = glob.glob(os.path.join(self.scratch.path, "wayland-screenshot-*.png"))
        check(result.returncode == 0 and shots, f"weston-screenshooter: {result.stderr.strip()}")
        os.makedirs(os.path.dirname(png_path), exist_ok=True)
        shutil.move(shots[0], png_path)


def bare_xvfb(scratch, width, height):
    """An Xvfb with no window manager, for weston's X backend; its display name."""
    read_end, write_end = os.pipe()
    harness.spawn(["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{width}x{height}x24",
                   "-nolisten", "tcp", "-noreset"], env=dict(os.environ), pass_fds=(write_end,),
                  stdout=subprocess.DEVNULL, stderr=open(os.path.join(scratch.path, "xvfb.log"), "w"))
    os.close(write_end)
    with os.fdopen(read_end) as f:
        number = f.readline().strip()
    check(number.isdigit(), "Xvfb did not report a display number (see xvfb.log)")
    return ":" + number


class Grab:
    """A 24- or 32-bit TrueColor ZPixmap XWD dump, read pixel by pixel as (r, g, b)."""

    def __init__(self, data):
        fields = struct.unpack(">25I", data[:100])
        header_size, self.width, self.height = fields[0], fields[4], fields[5]
        self.step, self.bytes_per_line = fields[11] // 8, fields[12]
        self.order = "little" if fields[7] == 0 else "big"
        self.masks = fields[14:17]
        self.shifts = [(m & -m).bit_length() - 1 for m in self.masks]
        self.data = data
        self.pixels = data[header_size + 12 * fields[19]:]

    def pixel(self, x, y):
        at = y * self.bytes_per_line + x * self.step
        value = int.from_bytes(self.pixels[at:at + self.step], self.order)
        return tuple((value & m) >> s for m, s in zip(self.masks, self.shifts))

    def colours(self, rect, skip=None):
        """How often each colour occurs in rect (x, y, width, height), leaving out the pixels in skip."""
        x0, y0, w, h = rect
        return collections.Counter(self.pixel(x, y) for y in range(y0, y0 + h) for x in range(x0, x0 + w)
                                   if not (skip and inside(skip, x, y)))


def save_png(args, name, grab):
    os.makedirs(args.out_dir, exist_ok=True)
    with open(os.path.join(args.out_dir, name), "wb") as f:
        f.write(harness.xwd_to_png(grab.data))


def inside(rect, x, y):
    return rect[0] <= x < rect[0] + rect[2] and rect[1] <= y < rect[1] + rect[3]


def start_session(scratch, settings=None, **weston):
    if (reason := wayland_plugin_missing()):
        return None, reason
    if settings is not None:
        with open(scratch.settings, "w") as f:
            f.write(settings)
    if weston.get("seat") and not (shutil.which("Xvfb") and shutil.which("xdotool") and shutil.which("xwd")):
        return None, "needs Xvfb, xdotool and xwd for a weston with a seat"
    session = WestonSession(scratch, **weston)
    return session, session.failed


class Client:
    """A Wayland client run in the session; its protocol log is what the compositor was told."""

    def __init__(self, session, argv):
        self.log_path = os.path.join(session.scratch.path, "vlx32.log")
        self.out_path = os.path.join(session.scratch.path, "client.out")
        self.proc = harness.spawn(argv, env=session.env, stdout=open(self.out_path, "w"),
                                  stderr=open(self.log_path, "w"))

    def wait_exit(self, timeout=15.0):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise harness.Failure(f"{self.proc.args[0]} still running after {timeout:g} s")

    def protocol(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def wait_configured(self):
        harness.wait_until("the window's first configure to be acknowledged",
                           lambda: "ack_configure(" in self.protocol(), 15.0)

    def report(self):
        with open(self.out_path) as f:
            return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)

    def wait_report(self, key, value, timeout=20.0):
        """The report once its last `key` is `value` (or value(it) holds)."""
        def seen():
            check(self.proc.poll() is None, f"{self.proc.args[0]} ended with {self.proc.returncode}: {self.report()}")
            now = self.report().get(key)
            return now is not None and (value(now) if callable(value) else now == value)
        harness.wait_until(f"the window to report {key}={value}", seen, timeout)
        return self.report()


class SwaySession:
    """A sway of its own, a compositor that draws the windows' decorations: headless, or with
    a seat (keyboard and pointer) as a window on an Xvfb of its own, which xdotool drives."""

    def __init__(self, scratch, seat=False):
        self.scratch = scratch
        # wlroots makes its buffers in /dev/shm, as sway's user (else only "Failed to
        # allocate buffer" in its log): a chroot may have none, or root's alone.
        shm = os.stat("/dev/shm") if os.path.isdir("/dev/shm") else None
        check(shm and shm.st_mode & 0o1777 == 0o1777,
              "sway needs /dev/shm, a tmpfs every user may write in (mode 1777): "
              + ("there is none" if not shm else f"it has mode {shm.st_mode & 0o7777:o}")
              + " (in a chroot: mount -t tmpfs -o mode=1777 tmpfs CHROOT/dev/shm)")
        self.x_display = bare_xvfb(scratch, 1024, 768) if seat else None
        self.log_path = os.path.join(scratch.path, "sway.log")
        runtime = os.path.join(scratch.path, "sway")
        os.makedirs(runtime, mode=0o700)
        config = os.path.join(runtime, "config")
        with open(config, "w") as f:
            f.write("output HEADLESS-1 resolution 1024x768\nxwayland disable\n")
        # Bounded by itself too: a killed test leaves no compositor behind.
        # -d: wlroots says why it turns a request down.
        argv = ["timeout", "100", "sway", "-d", "-c", config]
        if os.geteuid() == 0:
            # sway refuses to run as root: as nobody, in a folder of its own.
            os.chmod(scratch.path, 0o711)
            os.chown(runtime, 65534, 65534)
            os.chown(config, 65534, 65534)
            argv = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", *argv]
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": runtime, "XDG_RUNTIME_DIR": runtime,
               "WLR_BACKENDS": "headless", "WLR_LIBINPUT_NO_DEVICES": "1", "WLR_RENDERER": "pixman",
               "FONTCONFIG_FILE": harness.font_config(scratch)}  # its title bars' height
        if seat:
            env.update(WLR_BACKENDS="x11", DISPLAY=self.x_display)
        self.sway = harness.spawn(argv, env=env, cwd=runtime, stdout=subprocess.DEVNULL,
                                  stderr=open(self.log_path, "w"))
        deadline = time.monotonic() + 15
        while not (glob.glob(os.path.join(runtime, "wayland-[0-9]")) and glob.glob(os.path.join(runtime, "sway-ipc.*"))):
            if self.sway.poll() is not None or time.monotonic() > deadline:
                with open(self.log_path, errors="replace") as f:
                    self.failed = f"sway did not start: {f.read().strip()[-300:]}"
                return
            time.sleep(0.05)
        self.failed = None
        self.ipc = glob.glob(os.path.join(runtime, "sway-ipc.*"))[0]
        self.env = harness.clean_env(scratch)
        self.env.update(WAYLAND_DISPLAY=glob.glob(os.path.join(runtime, "wayland-[0-9]"))[0],
                        XDG_SESSION_TYPE="wayland", WAYLAND_DEBUG="client")
        if "ASAN_OPTIONS" in self.env:
            self.env["ASAN_OPTIONS"] += ":fast_unwind_on_malloc=0"  # as under weston

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def xdotool(self, *args):
        subprocess.run(["xdotool", *args], env={"DISPLAY": self.x_display}, check=True, timeout=10,
                       capture_output=True)

    def swaymsg(self, *args):
        out = subprocess.run(["swaymsg", "-s", self.ipc, *args], capture_output=True, text=True,
                             timeout=10, env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")})
        check(out.returncode == 0, f"swaymsg {' '.join(args)}: {out.stdout.strip()} {out.stderr.strip()}")
        return out.stdout

    def view(self, title):
        """sway's container that holds the one window titled `title`."""
        ours = [v for v in self.views() if v.get("name") == title]
        check(len(ours) == 1, f"sway shows {len(ours)} windows titled {title!r}")
        return ours[0]

    def views(self):
        """sway's containers that hold a window, as it reports them."""
        tree = self.swaymsg("-r", "-t", "get_tree")
        found = []

        def walk(node):
            if node.get("pid"):
                found.append(node)
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                walk(child)
        walk(json.loads(tree))
        return found


def socket_answers(path):
    """Whether a compositor's socket takes a connection (the file exists before it listens)."""
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        probe.connect(path)
        return True
    except OSError:
        return False
    finally:
        probe.close()


class SessionBusCompositor:
    """GNOME's mutter or KDE's KWin, headless, each on a session bus of its own as a desktop
    session runs them; its socket in the scratch's private runtime folder."""

    def __init__(self, scratch, name):
        self.scratch = scratch
        self.name = name
        self.log_path = os.path.join(scratch.path, f"{name}.log")
        socket_name = f"vlx32-e2e-{name}"
        if name == "mutter":
            argv = ["mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor", "1280x800",
                    f"--wayland-display={socket_name}"]
        else:
            # The packaged binary carries a file capability (CAP_SYS_RESOURCE) that a container
            # cannot always grant, and then it does not start: a copy carries none.
            binary = os.path.join(scratch.path, "kwin_wayland")
            shutil.copy(shutil.which("kwin_wayland"), binary)
            argv = [binary, "--virtual", "--socket", socket_name, "--width", "1280", "--height", "800",
                    "--no-lockscreen", "--no-global-shortcuts", "--no-kactivities"]
        env = harness.clean_env(scratch)
        # Bounded by itself too: a killed test leaves no compositor behind.
        self.proc = harness.spawn(["timeout", "100", "dbus-run-session", "--", *argv], env=env,
                                  stdout=subprocess.DEVNULL, stderr=open(self.log_path, "w"))
        path = os.path.join(scratch.runtime, socket_name)
        deadline = time.monotonic() + 20
        while not socket_answers(path):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                with open(self.log_path, errors="replace") as f:
                    self.failed = f"{name} did not start: {f.read().strip()[-400:]}"
                return
            time.sleep(0.05)
        self.failed = None
        self.env = harness.clean_env(scratch)
        self.env.update(WAYLAND_DISPLAY=socket_name, XDG_SESSION_TYPE="wayland", WAYLAND_DEBUG="client")
        if "ASAN_OPTIONS" in self.env:
            self.env["ASAN_OPTIONS"] += ":fast_unwind_on_malloc=0"  # as under weston


def requests(protocol, name, target=r"\w+@\d+"):
    """The argument lists of every `name` request the client sent to `target`, in order."""
    return re.findall(r"-> " + target + r"\." + name + r"\((.*)\)", protocol)


def main_toplevel(protocol):
    """The xdg_toplevel that carries the main window's caption."""
    ids = re.findall(r"-> (xdg_toplevel@\d+)\.set_title\(\"" + re.escape(MAIN_TITLE) + r"\"\)", protocol)
    check(ids, f"no xdg_toplevel was titled {MAIN_TITLE!r}: {requests(protocol, 'set_title')}")
    return ids[0]


def check_toplevel(protocol, app_id=APP_ID):
    """The toplevel as the compositor sees it: vlx32's caption and app id (but in a test's
    driver), a fixed size, no decoration of Qt's, no request to maximise, no protocol error."""
    toplevel = main_toplevel(protocol)
    check(not app_id or requests(protocol, "set_app_id", toplevel)[-1:] == [f'"{app_id}"'],
          f"xdg_toplevel app ids {requests(protocol, 'set_app_id')}, want {app_id!r} (the desktop entry's name)")
    minimum, maximum = requests(protocol, "set_min_size", toplevel), requests(protocol, "set_max_size", toplevel)
    check(minimum and minimum[-1] == maximum[-1], f"size hints min {minimum} max {maximum} do not fix the size")
    # Qt's decoration widens the window geometry by its frame; the window's own bar does not.
    width, height = (int(v) for v in minimum[-1].split(","))
    surface = re.search(r"-> (xdg_surface@\d+)\.get_toplevel\(new id " + toplevel + r"\)", protocol).group(1)
    geometry = requests(protocol, "set_window_geometry", surface)
    check(geometry and geometry[-1] == f"0, 0, {width}, {height}",
          f"window geometry {geometry[-1:]} is not the fixed {width} x {height}: Qt's decoration is drawn")
    check(not requests(protocol, "set_maximized", toplevel), "the window asked to be maximised")
    check("wl_display@1.error" not in protocol, "the compositor sent a protocol error:\n"
          + "\n".join(line for line in protocol.splitlines() if "error" in line))


def command_line_closes_by_itself(args, scratch):
    session, reason = start_session(scratch, REMEMBERED)
    if reason:
        return reason
    run = Client(session, [args.vlx32, args.probe, "/N"])
    # The countdown runs from the window's appearance: its first buffer on the main
    # surface, seen as the client sends it (a slowed client may take seconds to get there).
    def first_buffer():
        protocol = run.protocol()
        if f'.set_title("{MAIN_TITLE}")' in protocol and re.search(
                "-> " + re.escape(main_surface(protocol)) + r"\.attach\(wl_buffer@", protocol):
            return time.monotonic()
        check(run.proc.poll() is None, f"vlx32 ended with {run.proc.returncode} before its window appeared")
        return None
    mapped = harness.wait_until("the window's first buffer", first_buffer, 30.0)
    report = harness.read_report(scratch.report)
    rc = run.wait_exit()
    after = time.monotonic() - mapped
    print(f"vlx32 exited {after:.2f} s after its window appeared")
    check(rc == 0, f"vlx32 exit {rc}, want 0")
    check(report.get("argv0") == args.probe, f"vlx32 started {report.get('argv0')!r}")
    harness.check_class(report, "normal")
    check(2.0 <= after <= 4.5, f"vlx32 exited {after:.2f} s after its window appeared, want 2 to 4.5 s")
    protocol = run.protocol()
    check("xdg_toplevel" in protocol, "vlx32 showed no Wayland window (did Qt choose another platform?)")
    check_toplevel(protocol)
    with open(scratch.settings) as f:
        check(f.read() == REMEMBERED, "the settings file changed")


def window_as_the_compositor_sees_it(args, scratch):
    session, reason = start_session(scratch)
    if reason:
        return reason
    run = Client(session, [args.vlx32])
    run.wait_configured()
    time.sleep(0.5)  # the first frame
    check(run.proc.poll() is None, f"vlx32 ended with {run.proc.returncode}")
    check_toplevel(run.protocol())
    session.screenshot(os.path.join(args.out_dir, "wayland-main-window.png"))


def title_bar_actions_keep_the_window(args, scratch, close_by="close-button"):
    session, reason = start_session(scratch, REMEMBERED)
    if reason:
        return reason
    driver = os.path.join(args.build_dir, "tests/e2e/title_bar_driver")
    run = Client(session, [driver, scratch.settings, "/opt/typed/prog", close_by])
    rc = run.wait_exit(30.0)
    seen = run.report()
    print(" ".join(f"{k}={v}" for k, v in seen.items()))
    check(rc == 0, f"the window's process ended with {rc}: {seen}")
    check(seen.get("platform", "").startswith("wayland"), f"Qt ran on {seen.get('platform')!r}, not Wayland")
    check(seen.get("caption") == MAIN_TITLE and seen.get("caption_shown_whole") == "1",
          f"the title bar shows {seen.get('caption')!r}, whole: {seen.get('caption_shown_whole')}")
    check(seen.get("maximise_button") == "0", "the title bar offers maximise")
    check(seen.get("size_after_maximise_attempts") == seen.get("size_before") and seen.get("maximised") == "0",
          f"a maximise attempt changed the window: {seen}")
    check(rect(seen.get("help_bar"))[:2] == (1, 1), f"the help window has no bar like the main window's: {seen}")
    check(seen.get("help_maximise_button") == "0", f"the help window's bar offers maximise: {seen}")
    check(seen.get("closed") == "1", f"{close_by} did not close the window")
    protocol = run.protocol()
    check(not requests(protocol, "set_maximized", main_toplevel(protocol)), "the main window asked to be maximised")
    check("wl_display@1.error" not in protocol, "the compositor sent a protocol error")
    with open(scratch.settings) as f:
        saved = f.read()
    check("program=/opt/typed/prog\n" in saved, f"{close_by} saved {saved!r}, want the typed path")


def title_bar_tooltips_follow_the_locale(args, scratch):
    """The window's own title bar tells its buttons in the window's language."""
    session, reason = start_session(scratch, REMEMBERED)
    if reason:
        return reason
    driver = os.path.join(args.build_dir, "tests/e2e/title_bar_driver")
    for locale, want in [("de_DE.UTF-8", ("Minimieren", "Schließen")), ("C.UTF-8", ("Minimize", "Close"))]:
        session.env["LC_ALL"] = locale
        run = Client(session, [driver, scratch.settings, "tooltips"])
        rc = run.wait_exit(30.0)
        seen = run.report()
        check(rc == 0, f"{locale}: the window's process ended with {rc}: {seen}")
        check((seen.get("TitleMinimize"), seen.get("TitleClose")) == want,
              f"{locale}: the bar's tooltips are {seen}, want {want}")


def rect(text):
    check(text and text != "none", f"the window reported no such part ({text!r})")
    return tuple(int(v) for v in text.split(","))


def on_screen(part, view, scale):
    """A part's rectangle (x, y, width, height in the window's logical pixels) in device pixels."""
    return ((view[0] + part[0]) * scale, (view[1] + part[1]) * scale, part[2] * scale, part[3] * scale)


def show_own_bar(args, scratch, scale):
    """The main window under a weston with a seat, its parts reported and found on the screen."""
    session, reason = start_session(scratch, REMEMBERED, seat=True, scale=scale, width=800, height=600)
    if reason:
        return reason
    run = Client(session, [os.path.join(args.build_dir, "tests/e2e/title_bar_driver"), scratch.settings, "show"])
    seen = run.wait_report("ready", "1")
    check(seen.get("platform", "").startswith("wayland"), f"Qt ran on {seen.get('platform')!r}, not Wayland")
    check(seen.get("ratio") == str(scale), f"the window paints at scale {seen.get('ratio')}, the output's is {scale}")
    view = session.view_position(MAIN_TITLE)
    # Off the window: no button is drawn hovered.
    session.move_pointer(0, 600 * scale - 1)
    return session, run, seen, view


def own_bar_looks_different_when_inactive(args, scratch):
    shown = show_own_bar(args, scratch, 1)
    if isinstance(shown, str):
        return shown
    session, run, seen, view = shown
    run.wait_report("active", "1")
    bar = on_screen(rect(seen["bar"]), view, 1)
    top_border = (view[0], view[1], view[2] - view[0], 1)
    time.sleep(0.3)  # the repaint
    active = session.grab()
    # Another window takes the activation; where weston puts it, it may hide part of the bar.
    other = harness.spawn(["weston-flower"], env={k: v for k, v in session.env.items() if k != "WAYLAND_DEBUG"},
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run.wait_report("active", "0")
    flower = session.view_position("Flower")
    covered = (flower[0], flower[1], flower[2] - flower[0], flower[3] - flower[1])
    time.sleep(0.3)
    inactive = session.grab()
    save_png(args, "wayland-own-bar-active.png", active)
    save_png(args, "wayland-own-bar-inactive.png", inactive)
    for part, where in (("bar", bar), ("border", top_border)):
        before = active.colours(where, covered).most_common(1)
        after = inactive.colours(where, covered).most_common(1)
        check(before and after, f"another window hides the whole {part}")
        print(f"{part}: active {before[0][0]}, inactive {after[0][0]}")
        check(before[0][0] != after[0][0], f"the {part} looks the same active and inactive: {before[0][0]}")
    harness.stop(other)


def own_bar_glyphs_are_sharp_at_scale_2(args, scratch):
    shown = show_own_bar(args, scratch, 2)
    if isinstance(shown, str):
        return shown
    session, run, seen, view = shown
    time.sleep(0.3)
    grab = session.grab()
    save_png(args, "wayland-own-bar-scale-2.png", grab)
    for name in ("minimize", "close"):
        colours = grab.colours(on_screen(rect(seen[name]), view, 2)).most_common()
        check(len(colours) >= 2, f"the {name} button shows no glyph: {colours}")
        (background, _), (ink, strokes) = colours[:2]
        # A glyph scaled up from scale 1 smears into shades between ink and background.
        shades = sum(count for _, count in colours[2:])
        print(f"{name}: background {background}, ink {ink} in {strokes} pixels, {shades} pixels of other shades")
        check(shades == 0, f"the {name} glyph is blurred: {shades} pixels between ink and background ({colours[2:6]})")
        check(strokes >= 4 * 4 * 2, f"the {name} glyph is {strokes} device pixels, too thin to be drawn at scale 2")


def pointer_at(protocol):
    """Where the last pointer event put the pointer, in the surface's logical pixels."""
    found = re.findall(r"wl_pointer@\d+\.(?:enter\(\d+, wl_surface@\d+,|motion\(\d+,) (-?[\d.]+), (-?[\d.]+)\)",
                       protocol)
    return tuple(int(float(v)) for v in found[-1]) if found else None


def own_bar_buttons_ask_the_compositor(args, scratch):
    shown = show_own_bar(args, scratch, 2)
    if isinstance(shown, str):
        return shown
    session, run, seen, view = shown
    bar = rect(seen["bar"])
    # On the caption, left of the buttons: logical pixels of the window, where the menu must open.
    point = (bar[0] + bar[2] // 3, bar[1] + bar[3] // 2)
    # Pressed and released as a person clicks: Qt 6.4 hands out the serial of the last input,
    # so a release that comes with the press would stand in for it.
    session.move_pointer((view[0] + point[0]) * 2, (view[1] + point[1]) * 2)
    harness.wait_until("the pointer over the caption", lambda: pointer_at(run.protocol()) == point, 10.0)
    session.xdotool("mousedown", "3", "sleep", "0.2", "mouseup", "3")
    harness.wait_until("a window menu request", lambda: requests(run.protocol(), "show_window_menu"), 10.0)
    protocol = run.protocol()
    toplevel = main_toplevel(protocol)
    menu = requests(protocol, "show_window_menu", toplevel)
    check(len(menu) == 1, f"right click asked {menu} of the main window's toplevel {toplevel}")
    seat, serial, x, y = [v.strip() for v in menu[0].split(",")]
    presses = re.findall(r"wl_pointer@\d+\.button\((\d+), \d+, 273, 1\)", protocol)  # BTN_RIGHT pressed
    check(seat.startswith("wl_seat@") and presses and serial == presses[-1],
          f"the menu was asked with {seat}, serial {serial}; the right press had serial {presses[-1:]}")
    check((int(x), int(y)) == point, f"the menu was asked at {x}, {y}; the click was at {point}")
    # The left button drags the window: the compositor is asked to move it.
    session.xdotool("mousedown", "1", "sleep", "0.2", "mouseup", "1")
    harness.wait_until("a move request", lambda: requests(run.protocol(), "move", toplevel), 10.0)
    check(run.proc.poll() is None, f"the window's process ended with {run.proc.returncode}")
    check("wl_display@1.error" not in run.protocol(), "the compositor sent a protocol error")


def keys_right_after_the_help_closes(args, scratch):
    """F1, Escape and at once Alt+F, Q: the main window has the keys as soon as the
    compositor hands them back. Weston's default close animation (fade) keeps the
    keyboard on no surface until it ends, about a second, and weston 10 offers no
    xdg_activation by which a client could take it back sooner: with the animation, keys
    typed then go nowhere, in every client. So this runs without it."""
    session, why = start_session(scratch, REMEMBERED, seat=True, config="[shell]\nclose-animation=none\n")
    if why:
        return why
    run = Client(session, [args.vlx32])
    run.wait_configured()
    time.sleep(0.5)
    session.move_pointer(session.width // 2, session.height // 2)
    session.xdotool("click", "1")
    harness.wait_until("the main window to have the keyboard",
                       lambda: re.search(r"wl_keyboard@\d+\.enter", run.protocol()), 5.0)
    session.xdotool("key", "F1")
    # By the surfaces it enters: the client may have more than one wl_keyboard.
    harness.wait_until("the help window to have the keyboard", lambda: len(set(
        re.findall(r"wl_keyboard@\d+\.enter\(\d+, (wl_surface@\d+)", run.protocol()))) >= 2, 5.0)
    # Right after the help has gone as the compositor sees it (the keyboard has left it):
    # keys typed before the client has even read the Escape are the help window's in
    # any client, and a sanitized build reads it late.
    leaves = lambda: len(re.findall(r"wl_keyboard@\d+\.leave\(", run.protocol()))
    before = leaves()
    session.xdotool("key", "Escape")
    harness.wait_until("the help window to give up the keyboard", lambda: leaves() > before, 5.0)
    session.xdotool("key", "--delay", "30", "alt+f", "q")
    try:
        rc = run.proc.wait(5.0)
    except subprocess.TimeoutExpired:
        raise harness.Failure("Alt+F, Q right after Escape closed the help did not quit: the keys were lost")
    check(rc == 0, f"vlx32 exit {rc}")
    with open(scratch.settings) as f:
        check(f.read() == REMEMBERED, "the keys changed the remembered path")


def a_dropped_file_fills_the_path_field(args, scratch):
    """A drag from another client through weston (Qt's, as a file manager's): a file's URI
    dropped onto the window fills the path field, which Quit then remembers; a web link
    dropped after it is refused and leaves the field as it was."""
    session, why = start_session(scratch, None, seat=True)
    if why:
        return why
    run = Client(session, [args.vlx32])
    run.wait_configured()
    x0, y0, x1, y1 = session.view_position(MAIN_TITLE)
    # The stored layout, scaled with the text, fills the window below its bars: the
    # centres of the path field and of the buttons.
    scale = (x1 - x0) / window_test.STORED_WIDTH
    top = y1 - round(window_test.STORED_HEIGHT * scale)
    targets = [(x0 + round((sx + sw / 2) * scale), top + round((sy + sh / 2) * scale))
               for sx, sy, sw, sh in [window_test.PATH_FIELD, *(stored for _, stored in window_test.BUTTONS)]]
    session.move_pointer(session.width // 2, session.height // 2)
    program = os.path.join(scratch.sub("My Games"), "100% probe")
    shutil.copy(args.probe, program)
    uri = "file://" + urllib.parse.quote(program) + "\r\n"

    def drag(*offers):
        out_path = os.path.join(scratch.path, "source.out")
        log_path = os.path.join(scratch.path, "source.log")
        source = harness.spawn([os.path.join(args.build_dir, "tests/e2e/drag_source"), *offers], env=session.env,
                               stdout=open(out_path, "w"), stderr=open(log_path, "w"))
        said = lambda: open(out_path).read()
        sx0, sy0, sx1, sy1 = session.view_position("drag source")
        press = ((sx0 + sx1) // 2, (sy0 + sy1) // 2)
        # A point of vlx32's window that the source does not cover.
        target = next((t for t in targets if not inside((sx0, sy0, sx1 - sx0, sy1 - sy0), *t)), None)
        check(target is not None, f"the drag source at {(sx0, sy0, sx1, sy1)} covers vlx32's window")
        session.xdotool("mousemove", str(press[0]), str(press[1]))
        harness.wait_until("the pointer over the drag source",
                           lambda: re.search(r"wl_pointer@\d+\.enter\(", open(log_path, errors="replace").read()), 10.0)
        entered = len(re.findall(r"wl_data_device@\d+\.enter\(", run.protocol()))
        session.xdotool("mousedown", "1")
        harness.wait_until("the drag to start", lambda: "pressed" in said(), 10.0)
        for step in (1, 2, 3, 4):
            session.xdotool("mousemove", str(press[0] + (target[0] - press[0]) * step // 4),
                            str(press[1] + (target[1] - press[1]) * step // 4))
        harness.wait_until("the drag to reach vlx32's window",
                           lambda: len(re.findall(r"wl_data_device@\d+\.enter\(", run.protocol())) > entered, 10.0)
        session.xdotool("mousemove", str(target[0] + 1), str(target[1]))
        session.xdotool("mouseup", "1")
        harness.wait_until("the drag to end", lambda: "action=" in said(), 10.0)
        source.wait(10)
        return said().split("action=")[1].strip()

    taken = drag("text/uri-list", uri, "text/plain", program)
    check(taken == "copy", f"the file's drop ended as {taken!r}, want it taken as a copy")
    taken = drag("text/uri-list", "https://example.org/setup.sh\r\n", "text/plain", "https://example.org/setup.sh")
    check(taken == "ignore", f"the web link's drop ended as {taken!r}, want it refused")
    check(run.proc.poll() is None, f"vlx32 ended with {run.proc.returncode}")
    # The keyboard back to vlx32 by a click on its path field, then Ctrl+Q: Quit saves the field.
    session.xdotool("mousemove", str(targets[0][0]), str(targets[0][1]), "click", "1")
    harness.wait_until("vlx32 to have the keyboard", lambda: re.search(r"wl_keyboard@\d+\.enter", run.protocol()), 5.0)
    session.xdotool("key", "ctrl+q")
    check(run.wait_exit() == 0, "Ctrl+Q did not end vlx32 cleanly")
    with open(scratch.settings) as f:
        saved = f.read()
    check(f"program={program}\n" in saved, f"Quit saved {saved!r}, want the dropped path")


def show_under_sway(args, scratch):
    if (reason := wayland_plugin_missing()):
        return reason
    if not (shutil.which("sway") and shutil.which("swaymsg")):
        return "needs sway (Debian package sway)"
    session = SwaySession(scratch)
    check(not session.failed, session.failed)
    run = Client(session, [os.path.join(args.build_dir, "tests/e2e/title_bar_driver"), scratch.settings, "show"])
    return session, run, run.wait_report("ready", "1")


def held(view):
    """The size of the window in a sway container, as "WxH"."""
    return f"{view['window_rect']['width']}x{view['window_rect']['height']}"


def check_no_bar_of_its_own(seen):
    # Nothing of the window's own above its menu bar: the top of the window is the menu.
    check(seen.get("bar") == "none" and seen.get("menu_bar", "").startswith("0,0,"),
          f"a bar of the window's own is shown: bar {seen.get('bar')}, menu bar at {seen.get('menu_bar')}")


def compositor_draws_the_decoration(args, scratch):
    shown = show_under_sway(args, scratch)
    if isinstance(shown, str):
        return shown
    session, run, seen = shown
    protocol = run.protocol()
    toplevel = main_toplevel(protocol)
    asked = re.findall(r"-> zxdg_decoration_manager_v1@\d+\.get_toplevel_decoration\(new id "
                       r"(zxdg_toplevel_decoration_v1@\d+), " + toplevel + r"\)", protocol)
    check(len(asked) == 1, f"{len(asked)} decoration objects for the main window's toplevel, want 1")
    decoration = asked[0]
    check(requests(protocol, "set_mode", decoration) == ["2"] and not requests(protocol, "unset_mode", decoration),
          f"the decoration asked {requests(protocol, 'set_mode', decoration)}, want server-side (2) once")
    check(re.search(re.escape(decoration) + r"\.configure\(2\)", protocol), "sway did not answer server-side")
    check_toplevel(protocol, app_id=None)
    check_no_bar_of_its_own(seen)
    view = session.view(MAIN_TITLE)
    print(f"sway: border {view['border']}, title bar {view['deco_rect']}, window {view['window_rect']}")
    check(view["border"] == "normal" and view["deco_rect"]["height"] > 0 and view["name"] == MAIN_TITLE,
          f"sway draws no title bar for the window: border {view['border']}, {view['deco_rect']}, {view['name']!r}")
    check(held(view) == seen["window"], f"sway holds a {held(view)} window, the window is {seen['window']}")


def own_bar_when_the_compositor_hands_the_decoration_back(args, scratch):
    shown = show_under_sway(args, scratch)
    if isinstance(shown, str):
        return shown
    session, run, seen = shown
    check_no_bar_of_its_own(seen)
    decorated = seen["window"]
    width, height = (int(v) for v in decorated.split("x"))
    decoration = re.findall(r"-> zxdg_decoration_manager_v1@\d+\.get_toplevel_decoration\(new id "
                            r"(zxdg_toplevel_decoration_v1@\d+), ", run.protocol())[0]
    # sway's "border csd" answers the window's request with client-side mode.
    session.swaymsg(f"[con_id={session.view(MAIN_TITLE)['id']}] border csd")
    seen = run.wait_report("bar", lambda bar: bar != "none")
    check(re.search(re.escape(decoration) + r"\.configure\(1\)", run.protocol()), "sway did not answer client-side")
    bar = rect(seen["bar"])
    grown = f"{width + 2}x{height + bar[3] + 2}"
    # The layout once it has settled: the report in which the bar first appears may be
    # of a window that has not yet grown around it (a slowed client lays out later).
    def settled():
        with open(run.out_path) as f:
            lines = f.read().splitlines()
        last = max(i for i, line in enumerate(lines) if line.startswith("window="))
        # The whole report of that size, its menu bar the last line.
        return lines[last] == f"window={grown}" and any(line.startswith("menu_bar=") for line in lines[last:])
    try:
        harness.wait_until(f"the window to grow to {grown} around its bar", settled, 10.0)
    except harness.Failure as failure:
        print(failure)
    seen = run.report()
    bar = rect(seen["bar"])
    print(f"client-side: window {seen['window']}, bar {seen['bar']}, menu bar {seen['menu_bar']}")
    check(bar[:2] == (1, 1) and bar[2] == width and seen["menu_bar"].startswith(f"1,{bar[3] + 1},"),
          f"the bar {seen['bar']} and menu bar {seen['menu_bar']} are not inside a border of 1")
    check(seen["window"] == grown, f"the window is {seen['window']} with its bar, want {grown}")
    harness.wait_until("sway to hold the grown window", lambda: held(session.view(MAIN_TITLE)) == grown, 10.0)
    view = session.view(MAIN_TITLE)
    check(view["border"] == "csd" and view["deco_rect"]["height"] == 0, f"sway still draws a title bar: {view}")
    # And back: the compositor draws again, the window sheds its bar.
    session.swaymsg(f"[con_id={session.view(MAIN_TITLE)['id']}] border normal")
    run.wait_report("bar", "none")
    # The report that first says the bar is gone may come before the menu bar has moved up
    # into its place (a slowed client lays out later): the layout once it has settled.
    try:
        harness.wait_until("the menu bar to move to the window's top",
                           lambda: run.report().get("menu_bar", "").startswith("0,0,"), 10.0)
    except harness.Failure as failure:
        print(failure)
    check_no_bar_of_its_own(run.report())
    harness.wait_until("the window's first size", lambda: run.report().get("window") == decorated, 10.0)
    harness.wait_until("sway to hold it", lambda: held(session.view(MAIN_TITLE)) == decorated, 10.0)
    check("wl_display@1.error" not in run.protocol(), "the compositor sent a protocol error")


def token_requests(protocol):
    """Each xdg-activation token the compositor made, with the requests it was asked with:
    {token: {request: arguments}}. Object ids are used again: each done ends its object's."""
    made, pending = {}, {}
    for line in protocol.splitlines():
        if (asked := re.search(r"-> (xdg_activation_token_v1@\d+)\.(\w+)\((.*)\)", line)):
            pending.setdefault(asked.group(1), {})[asked.group(2)] = asked.group(3)
        elif (done := re.search(r'(xdg_activation_token_v1@\d+)\.done\("([^"]*)"\)', line)):
            made[done.group(2)] = pending.pop(done.group(1), {})
    return made


def main_surface(protocol):
    """The wl_surface of the main window's toplevel."""
    toplevel = main_toplevel(protocol)
    surface = re.search(r"-> (xdg_surface@\d+)\.get_toplevel\(new id " + toplevel + r"\)", protocol).group(1)
    return re.search(r"-> xdg_wm_base@\d+\.get_xdg_surface\(new id " + surface + r", (wl_surface@\d+)\)",
                     protocol).group(1)


def started_program_gets_an_activation_token(args, scratch):
    """A start button hands the program a fresh xdg-activation token, made for the key that
    pressed it in the window that had the keyboard, and sway takes it as valid."""
    if (reason := wayland_plugin_missing()):
        return reason
    with open(scratch.settings, "w") as f:
        f.write(f"[general]\nprogram={args.probe}\n")
    session = SwaySession(scratch, seat=True)
    check(not session.failed, session.failed)
    # vlx32's own token, as a desktop that started it would leave it: not the program's.
    session.env["XDG_ACTIVATION_TOKEN"] = "vlx32s-own-token"
    run = Client(session, [args.vlx32])
    harness.wait_until("the window to have the keyboard", lambda: re.search(r"wl_keyboard@\d+\.enter\(",
                                                                             run.protocol()), 15.0)
    # The pointer on sway's output, so that the X server hands it the keys.
    session.xdotool("mousemove", "512", "400")
    time.sleep(0.3)
    # The focus starts in the path field: Tab, Tab reaches Normal, Return presses it.
    session.xdotool("key", "--delay", "100", "Tab", "Tab", "Return")
    harness.read_report(scratch.report)
    with open(scratch.report + ".env", "rb") as f:
        env = dict(entry.decode(errors="replace").split("=", 1) for entry in f.read().split(b"\0") if b"=" in entry)
    protocol = run.protocol()
    token = env.get("XDG_ACTIVATION_TOKEN", "")
    # Qt makes tokens of its own for its windows; the program's is the one asked for last.
    asked = token_requests(protocol)
    print(f"sway: the probe got XDG_ACTIVATION_TOKEN={token!r}; tokens made {asked}")
    check(token and token != "vlx32s-own-token" and token in asked,
          f"the probe got XDG_ACTIVATION_TOKEN={token!r}, the compositor made {list(asked)}")
    check(env.get("DESKTOP_STARTUP_ID") == token, f"DESKTOP_STARTUP_ID={env.get('DESKTOP_STARTUP_ID')!r}")
    # The token names the Return (its press, or its release where Qt had read that first)
    # and the window it was pressed in.
    returns = re.findall(r"wl_keyboard@\d+\.key\((\d+), \d+, 28, [01]\)", protocol)  # KEY_ENTER
    serial = asked[token].get("set_serial", "").split(",")[0]
    check(serial in returns[-2:], f"the token was asked with serial {serial!r}; Return had {returns[-2:]}")
    check(asked[token].get("set_surface") == main_surface(protocol),
          f"the token names {asked[token].get('set_surface')}, not the main window's surface")
    check("Rejecting token" not in session.log(),
          "sway turned the token down: " + "".join(l for l in session.log().splitlines(True) if "Rejecting" in l))
    check(run.proc.poll() is None, f"vlx32 ended with {run.proc.returncode}")


def toplevels(protocol):
    """Each xdg_toplevel the client made, in order, with what it asked for it and when (the
    protocol log's line numbers): title, parent, decoration objects and the modes the
    compositor answered, its first acknowledged configure and its first buffer."""
    made, live, by_xdg, by_surface, by_decoration, surfaces = [], {}, {}, {}, {}, {}
    for n, line in enumerate(protocol.splitlines()):
        if (m := re.search(r"-> xdg_wm_base@\d+\.get_xdg_surface\(new id (xdg_surface@\d+), (wl_surface@\d+)\)", line)):
            surfaces[m[1]] = m[2]
        elif (m := re.search(r"-> (xdg_surface@\d+)\.get_toplevel\(new id (xdg_toplevel@\d+)\)", line)):
            record = {"toplevel": m[2], "surface": surfaces.get(m[1]), "created": n, "title": None, "parent": None,
                      "decorations": [], "modes": [], "answers": [], "decorated": None, "acked": None, "buffer": None}
            made.append(record)
            live[m[2]] = by_xdg[m[1]] = by_surface[record["surface"]] = record
        elif (m := re.search(r'-> (xdg_toplevel@\d+)\.set_title\("(.*)"\)', line)) and m[1] in live:
            live[m[1]]["title"] = m[2]
        elif (m := re.search(r"-> (xdg_toplevel@\d+)\.set_parent\((.*)\)", line)) and m[1] in live:
            live[m[1]]["parent"] = m[2]
        elif (m := re.search(r"-> zxdg_decoration_manager_v1@\d+\.get_toplevel_decoration\(new id "
                             r"(zxdg_toplevel_decoration_v1@\d+), (xdg_toplevel@\d+)\)", line)):
            record = live[m[2]]
            record["decorations"].append(m[1])
            record["decorated"] = n if record["decorated"] is None else record["decorated"]
            by_decoration[m[1]] = record
        elif (m := re.search(r"-> (zxdg_toplevel_decoration_v1@\d+)\.set_mode\((\d+)\)", line)) and m[1] in by_decoration:
            by_decoration[m[1]]["modes"].append(int(m[2]))
        elif "->" not in line and (m := re.search(r"(zxdg_toplevel_decoration_v1@\d+)\.configure\((\d+)\)", line)) \
                and m[1] in by_decoration:
            by_decoration[m[1]]["answers"].append(int(m[2]))
        elif (m := re.search(r"-> (xdg_surface@\d+)\.ack_configure\(", line)) and m[1] in by_xdg:
            by_xdg[m[1]]["acked"] = n if by_xdg[m[1]]["acked"] is None else by_xdg[m[1]]["acked"]
        elif (m := re.search(r"-> (wl_surface@\d+)\.attach\(wl_buffer@", line)) and m[1] in by_surface:
            by_surface[m[1]]["buffer"] = n if by_surface[m[1]]["buffer"] is None else by_surface[m[1]]["buffer"]
    return made


def check_in_order(record):
    """The requests for one toplevel in the order the protocols require: its decoration object
    before its first buffer (xdg-decoration), a buffer only after an acknowledged configure."""
    name = f"{record['title']!r} ({record['toplevel']})"
    check(record["buffer"] is not None, f"{name} never attached a buffer")
    check(record["acked"] is not None and record["acked"] < record["buffer"],
          f"{name} attached a buffer (line {record['buffer']}) before acknowledging a configure ({record['acked']})")
    check(record["decorated"] is None or record["created"] < record["decorated"] < record["buffer"],
          f"{name} asked for its decoration at line {record['decorated']}, after its first buffer ({record['buffer']})")


# Sway's own title bar colours (client.focused, client.focused_inactive, client.unfocused).
SWAY_TITLE_COLOURS = {(0x28, 0x55, 0x77), (0x5f, 0x67, 0x6a), (0x22, 0x22, 0x22)}


def start_compositor(scratch, compositor, seat=False):
    """The compositor named; sway with a keyboard and pointer if `seat` (weston always)."""
    if compositor in ("mutter", "kwin"):
        session = SessionBusCompositor(scratch, compositor)
    elif compositor == "sway":
        session = SwaySession(scratch, seat=seat)
    else:
        # With a seat: Qt 6.4's line edits crash on a compositor with no seat at all.
        session = WestonSession(scratch, seat=True)
    check(not session.failed, session.failed)
    return session


def command_line_start_asks_for_no_focus(args, scratch, compositor):
    """A command-line start leaves the keyboard where it is as far as the program decides:
    no activation request, not even with the token its own starter left it."""
    if (reason := wayland_plugin_missing()):
        return reason
    with open(scratch.settings, "w") as f:
        f.write(REMEMBERED)
    session = start_compositor(scratch, compositor, seat=True)
    session.env["XDG_ACTIVATION_TOKEN"] = "token-the-terminal-left"
    run = Client(session, [args.vlx32, args.probe, "/N"])
    report = harness.read_report(scratch.report)
    rc = run.wait_exit()
    protocol = run.protocol()
    check(rc == 0, f"vlx32 exit {rc}, want 0")
    check("XDG_ACTIVATION_TOKEN" not in open(scratch.report + ".env", "rb").read().decode(errors="replace"),
          "the program got a token")
    harness.check_class(report, "normal")
    check_toplevel(protocol)
    activations = requests(protocol, "activate", r"xdg_activation_v1@\d+")
    check(not activations, f"the window asked to be activated: {activations}")
    for record in toplevels(protocol):
        check_in_order(record)
    # What is left to the compositor: whether a new window gets the keyboard at all.
    given = re.search(r"wl_keyboard@\d+\.enter\(", protocol) is not None
    print(f"{compositor}: the compositor gave the countdown window the keyboard: {given}")


def windows_alike(args, scratch, compositor):
    """The main window, the help window and the file dialog as the compositor shows them: all
    decorated by the compositor where it offers to (xdg-decoration), all with the program's
    own bar where it does not; the help window and the dialog belong to the main window."""
    if (reason := wayland_plugin_missing()):
        return reason
    session = start_compositor(scratch, compositor)
    run = Client(session, [os.path.join(args.build_dir, "tests/e2e/title_bar_driver"), scratch.settings, "windows"])
    seen = run.wait_report("ready", "1", 30.0)
    protocol = run.protocol()
    check(seen.get("platform", "").startswith("wayland"), f"Qt ran on {seen.get('platform')!r}, not Wayland")
    check("wl_display@1.error" not in protocol, "the compositor sent a protocol error:\n"
          + "\n".join(line for line in protocol.splitlines() if "error" in line))
    offered = re.search(r'wl_registry@\d+\.global\(\d+, "zxdg_decoration_manager_v1"', protocol) is not None
    if offered:
        # A compositor may answer a decoration after the window's first frames (KWin does).
        harness.wait_until("the compositor's answers to the decorations", lambda: all(
            r["answers"] for r in toplevels(run.protocol()) if r["decorations"]), 10.0)
        protocol = run.protocol()
    made = toplevels(protocol)
    names = ("main", "help", "dialog")
    records = {}
    for name in names:
        ours = [r for r in made if r["title"] == seen[f"{name}_title"]]
        check(ours, f"no toplevel titled {seen[f'{name}_title']!r}: {[r['title'] for r in made]}")
        records[name] = ours[-1]
    print(f"{compositor}: decorations offered: {offered}; " + "; ".join(
        f"{name} {seen[f'{name}_title']!r} bar {seen[f'{name}_bar']} {seen[f'{name}_bar_colour']}"
        f" decoration modes asked {records[name]['modes']} answered {records[name]['answers']}" for name in names))
    for record in made:
        check_in_order(record)
    for name in names:
        record = records[name]
        if offered:
            check(len(record["decorations"]) == 1 and record["modes"] == [2] and record["answers"][-1:] == [2],
                  f"{name}: decoration objects {record['decorations']}, modes asked {record['modes']}, answered "
                  f"{record['answers']}: want one, server-side (2), granted")
            check(seen[f"{name}_bar"] == "none", f"{name}: a bar of its own beside the compositor's: {seen[f'{name}_bar']}")
        else:
            check(not record["decorations"], f"{name}: asked for a decoration the compositor does not offer")
            check(rect(seen[f"{name}_bar"])[:2] == (1, 1), f"{name}: no bar of its own: {seen[f'{name}_bar']}")
    for name in ("help", "dialog"):
        check(records[name]["parent"] == records["main"]["toplevel"],
              f"the {name}'s parent is {records[name]['parent']}, not the main window's {records['main']['toplevel']}")
    if not offered:
        heights = {rect(seen[f"{name}_bar"])[3] for name in names}
        check(len(heights) == 1, f"the bars differ in height: {heights}")
        idle = {seen[f"{name}_bar_colour"] for name in names if seen[f"{name}_active"] == "0"}
        check(len(idle) <= 1, f"the inactive windows' bars differ in colour: {idle}")
        # Maximise only where the window may fill the screen: the file dialog.
        offers = {name: seen[f"{name}_maximise_button"] for name in names}
        check(offers == {"main": "0", "help": "0", "dialog": "1"}, f"maximise buttons: {offers}")
        check(seen.get("dialog_maximised") == "1" and seen.get("dialog_restored") == "1",
              f"the file dialog's maximise button did not maximise and restore: {seen}")
    check_on_screen(args, session, compositor, seen, names, run)
    check(run.proc.poll() is None, f"the driver ended with {run.proc.returncode}")


def stable_screenshot(session, shot):
    """weston fades its output in as it starts: the screen is what it will stay once two
    screenshots in a row show the same."""
    previous = None
    for _ in range(10):
        session.screenshot(shot)
        png = harness.Png(shot)
        if previous is not None and png.rows == previous.rows:
            return png
        previous = png
        time.sleep(0.3)
    return previous


def check_on_screen(args, session, compositor, seen, names, run):
    """The title bars as the screen shows them, where the compositor can take a screenshot."""
    shot = os.path.join(args.out_dir, f"wayland-windows-{compositor}.png")
    os.makedirs(args.out_dir, exist_ok=True)
    if compositor == "weston":
        # weston places windows at random, one may hide another's bar: each bar is looked
        # at with the windows shown after it (above it) hidden.
        for at, name in reversed(list(enumerate(names))):
            for above in names[at + 1:]:
                open(f"{session.scratch.settings}.hide-{above}", "w").close()
                harness.wait_until(f"the {above} to hide", lambda: run.report().get(f"{above}_hidden") == "1", 10.0)
            png = stable_screenshot(session, shot)
            seen = dict(seen, **run.report())  # the bars' colours now
            title = seen[f"{name}_title"]
            views = [v for t, v in session.views() if t == title]
            check(views, f"weston shows no window titled {title!r}")
            bar = rect(seen[f"{name}_bar"])
            colours = png.colours((views[0][0] + bar[0], views[0][1] + bar[1], bar[2], bar[3]))
            # The bars' two colours, active and inactive, as the windows reported them; the
            # activation may move between a report and the screenshot.
            with open(run.out_path) as f:
                want = {tuple(int(v[i:i + 2], 16) for i in (1, 3, 5))
                        for v in re.findall(r"_bar_colour=(#[0-9a-f]{6})", f.read())}
            print(f"weston: {name}'s bar shows {colours.most_common(1)[0]}, want one of {want}")
            check(colours.most_common(1)[0][0] in want, f"{name}: the bar shows {colours.most_common(3)}, want {want}")
    elif compositor == "sway":
        # The dialog floats centred over the main window: apart, each title bar shows whole.
        for name, (x, y) in (("main", (0, 0)), ("dialog", (390, 300))):
            view = session.view(seen[f"{name}_title"])
            if view["type"] == "floating_con":
                session.swaymsg(f"[con_id={view['id']}] move position {x} {y}")
        time.sleep(0.5)
        result = subprocess.run(["grim", shot], env=session.env, capture_output=True, text=True, timeout=20)
        check(result.returncode == 0, f"grim: {result.stderr.strip()}")
        png = harness.Png(shot)

        def title_bar(view):
            # Above the window's own rectangle: inside a tiled container, above a floating one.
            box, deco = view["rect"], view["deco_rect"]
            return (box["x"], box["y"] + view["window_rect"]["y"] - deco["height"], box["width"], deco["height"])

        # Floating windows lie above the tiled ones, each above those listed before it.
        stacked = sorted(session.views(), key=lambda v: v["type"] == "floating_con")
        for name in names:
            view = session.view(seen[f"{name}_title"])
            deco = view["deco_rect"]
            check(deco["height"] > 0, f"sway draws no title bar for the {name}: {view['border']}, {deco}")
            top = title_bar(view)
            above = stacked[[v["id"] for v in stacked].index(view["id"]) + 1:]
            hidden = [(b[0], b[1], b[2], b[3] + v["rect"]["height"]) for v in above for b in [title_bar(v)]]
            colours = png.colours(top, skip=hidden)
            check(colours, f"{name}: other windows hide its title bar")
            colour = colours.most_common(1)[0][0]
            print(f"sway: {name}'s title bar at {top} is {colour}")
            check(colour in SWAY_TITLE_COLOURS, f"{name}: sway's title bar at {top} shows {colour}, not sway's colours")
    else:
        print(f"{compositor}: no screenshot (the headless compositor offers no screenshot protocol to a client)")


CASES = {
    "wayland_command_line_closes_by_itself": command_line_closes_by_itself,
    "wayland_window_as_the_compositor_sees_it": window_as_the_compositor_sees_it,
    "wayland_title_bar_actions_keep_the_window": title_bar_actions_keep_the_window,
    "wayland_keys_right_after_the_help_closes": keys_right_after_the_help_closes,
    "wayland_a_dropped_file_fills_the_path_field": a_dropped_file_fills_the_path_field,
    "wayland_quit_saves": lambda args, scratch: title_bar_actions_keep_the_window(args, scratch, "file-quit"),
    "wayland_title_bar_tooltips_follow_the_locale": title_bar_tooltips_follow_the_locale,
    "wayland_own_bar_looks_different_when_inactive": own_bar_looks_different_when_inactive,
    "wayland_own_bar_glyphs_are_sharp_at_scale_2": own_bar_glyphs_are_sharp_at_scale_2,
    "wayland_own_bar_buttons_ask_the_compositor": own_bar_buttons_ask_the_compositor,
    "wayland_compositor_draws_the_decoration": compositor_draws_the_decoration,
    "wayland_started_program_gets_an_activation_token": started_program_gets_an_activation_token,
    **{f"wayland_windows_alike_on_{c}": (lambda c: lambda args, scratch: windows_alike(args, scratch, c))(c)
       for c in ("mutter", "kwin", "sway", "weston")},
    **{f"wayland_command_line_start_asks_for_no_focus_on_{c}":
       (lambda c: lambda args, scratch: command_line_start_asks_for_no_focus(args, scratch, c))(c)
       for c in ("mutter", "kwin", "sway", "weston")},
    "wayland_own_bar_when_the_compositor_hands_the_decoration_back":
        own_bar_when_the_compositor_hands_the_decoration_back,
}

if __name__ == "__main__":
    raise SystemExit(harness.main(CASES, __doc__))
