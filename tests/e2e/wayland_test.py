"""vlx32 under a headless weston with Qt's Wayland platform, as a Wayland desktop runs it."""

import glob
import os
import re
import shutil
import subprocess
import time

import harness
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
    """A headless weston of its own, its socket in the scratch's private runtime folder."""

    SOCKET = "vlx32-e2e"

    def __init__(self, scratch):
        self.scratch = scratch
        self.log_path = os.path.join(scratch.path, "weston.log")
        # --debug lets weston-screenshooter in; pixman so that there is an image to take.
        self.weston = harness.spawn(
            ["weston", "--backend=headless-backend.so", "--use-pixman", "--no-config", "--debug",
             f"--socket={self.SOCKET}", "--idle-time=0", "--width=1024", "--height=768"],
            env=dict(harness.clean_env(scratch)), stdout=subprocess.DEVNULL, stderr=open(self.log_path, "w"))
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

    def screenshot(self, png_path):
        """The whole output, as weston composes it, to png_path."""
        result = subprocess.run(["weston-screenshooter"], cwd=self.scratch.path, env=self.env,
                                capture_output=True, text=True, timeout=20)
        shots = glob.glob(os.path.join(self.scratch.path, "wayland-screenshot-*.png"))
        check(result.returncode == 0 and shots, f"weston-screenshooter: {result.stderr.strip()}")
        os.makedirs(os.path.dirname(png_path), exist_ok=True)
        shutil.move(shots[0], png_path)


def start_session(scratch, settings=None):
    if (reason := wayland_plugin_missing()):
        return None, reason
    if settings is not None:
        with open(scratch.settings, "w") as f:
            f.write(settings)
    session = WestonSession(scratch)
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


def requests(protocol, name, target=r"\w+@\d+"):
    """The argument lists of every `name` request the client sent to `target`, in order."""
    return re.findall(r"-> " + target + r"\." + name + r"\((.*)\)", protocol)


def main_toplevel(protocol):
    """The xdg_toplevel that carries the main window's caption."""
    ids = re.findall(r"-> (xdg_toplevel@\d+)\.set_title\(\"" + re.escape(MAIN_TITLE) + r"\"\)", protocol)
    check(ids, f"no xdg_toplevel was titled {MAIN_TITLE!r}: {requests(protocol, 'set_title')}")
    return ids[0]


def check_toplevel(protocol):
    """The toplevel as the compositor sees it: vlx32's caption and app id, a fixed size, no
    decoration of Qt's, no request to maximise, no protocol error."""
    toplevel = main_toplevel(protocol)
    check(requests(protocol, "set_app_id", toplevel)[-1:] == [f'"{APP_ID}"'],
          f"xdg_toplevel app ids {requests(protocol, 'set_app_id')}, want {APP_ID!r} (the desktop entry's name)")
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
    report = harness.read_report(scratch.report)
    rc = run.wait_exit()
    after = time.time() - os.stat(scratch.report).st_mtime
    print(f"vlx32 exited {after:.2f} s after the probe started")
    check(rc == 0, f"vlx32 exit {rc}, want 0")
    check(report.get("argv0") == args.probe, f"vlx32 started {report.get('argv0')!r}")
    harness.check_class(report, "normal")
    check(2.0 <= after <= 4.5, f"vlx32 exited {after:.2f} s after the probe started, want 2 to 4.5 s")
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
    check(seen.get("help_maximised") == "1" and seen.get("help_restored") == "1",
          f"the help window did not maximise and restore: {seen}")
    check(seen.get("closed") == "1", f"{close_by} did not close the window")
    protocol = run.protocol()
    check(not requests(protocol, "set_maximized", main_toplevel(protocol)), "the main window asked to be maximised")
    check("wl_display@1.error" not in protocol, "the compositor sent a protocol error")
    with open(scratch.settings) as f:
        saved = f.read()
    check("program=/opt/typed/prog\n" in saved, f"{close_by} saved {saved!r}, want the typed path")


CASES = {
    "wayland_command_line_closes_by_itself": command_line_closes_by_itself,
    "wayland_window_as_the_compositor_sees_it": window_as_the_compositor_sees_it,
    "wayland_title_bar_actions_keep_the_window": title_bar_actions_keep_the_window,
    "wayland_quit_saves": lambda args, scratch: title_bar_actions_keep_the_window(args, scratch, "file-quit"),
}

if __name__ == "__main__":
    raise SystemExit(harness.main(CASES, __doc__))
