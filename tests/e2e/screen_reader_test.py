"""vlx32's window as a screen reader user meets it: Orca on an AT-SPI bus of the row's
own, on a session bus of the row's own, reading what vlx32 says."""

import json
import os
import re
import subprocess

import harness
import window_test
from harness import check

MAIN_TITLE = window_test.MAIN_TITLE
BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
ORCA = "/usr/bin/orca"
HERE = os.path.dirname(os.path.abspath(__file__))
# Generous: Orca and the buses are quick, a sanitized vlx32 on a loaded machine is not.
WAIT = 60.0


def session_bus(scratch):
    """A session bus of the row's own that activates nothing: its address."""
    folder = scratch.sub("bus")
    config = os.path.join(folder, "session.conf")
    with open(config, "w") as f:
        f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n'
                ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                f"<busconfig>\n  <type>session</type>\n  <listen>unix:dir={folder}</listen>\n"
                "  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
                '    <allow send_destination="*" eavesdrop="true"/>\n    <allow eavesdrop="true"/>\n'
                '    <allow own="*"/>\n  </policy>\n</busconfig>\n')
    bus = harness.spawn(["dbus-daemon", f"--config-file={config}", "--nofork", "--nopidfile", "--print-address=1"],
                        env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")}, stdout=subprocess.PIPE,
                        stderr=open(os.path.join(scratch.path, "dbus.log"), "w"), text=True)
    address = bus.stdout.readline().strip()
    check(address.startswith("unix:"), f"dbus-daemon gave {address!r} (see dbus.log)")
    return address


def system_python(script):
    """The Python that runs `script` (Orca's own): the one with Orca and pyatspi."""
    with open(script) as f:
        line = f.readline()
    check(line.startswith("#!"), f"{script} names no interpreter")
    return line[2:].split()[0]


def spoken(log):
    """The lines Orca spoke, from its debug log, in order."""
    try:
        with open(log, errors="replace") as f:
            text = f.read()
    except FileNotFoundError:
        return []
    return re.findall(r"SPEECH OUTPUT: '(.*?)'(?:\{| voice=|$)", text, re.M)


class ScreenReader:
    """The AT-SPI bus and Orca, for the session's display on a bus of their own."""

    def __init__(self, session, scratch):
        for path, package in ((BUS_LAUNCHER, "at-spi2-core"), (ORCA, "orca")):
            check(os.path.exists(path), f"no {path} (Debian package {package})")
        self.python = system_python(ORCA)
        self.env = session.env
        self.env.update(DBUS_SESSION_BUS_ADDRESS=session_bus(scratch), XDG_DATA_HOME=scratch.sub("data"),
                        GSETTINGS_BACKEND="memory")
        harness.spawn([BUS_LAUNCHER, "--launch-immediately", "--a11y=1", "--screen-reader=1"], env=self.env,
                      stdout=subprocess.DEVNULL, stderr=open(os.path.join(scratch.path, "at-spi.log"), "w"))
        harness.wait_until("the AT-SPI bus launcher on the session bus", self.bus_is_up, WAIT, 0.1)
        self.log = os.path.join(scratch.path, "orca.debug")
        self.scratch = scratch

    def bus_is_up(self):
        result = subprocess.run(["gdbus", "call", "--address", self.env["DBUS_SESSION_BUS_ADDRESS"],
                                 "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                                 "--method", "org.a11y.Bus.GetAddress"],
                                capture_output=True, text=True, timeout=30, stdin=subprocess.DEVNULL)
        return result.returncode == 0 and "unix:" in result.stdout

    def start_orca(self):
        harness.spawn([self.python, os.path.join(HERE, "orca_without_speech.py"), self.log], env=self.env,
                      stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.scratch.path, "orca.log"), "w"))
        harness.wait_until("Orca to listen (its debug log: orca.debug)",
                           lambda: os.path.exists(self.log) and "ORCA: Starting ATSPI registry" in open(self.log).read(),
                           WAIT, 0.1)

    def wait_spoken(self, what, since, predicate):
        """The first line Orca spoke after its first `since` that satisfies `predicate`."""
        try:
            return harness.wait_until(what, lambda: next(filter(predicate, spoken(self.log)[since:]), None), WAIT, 0.1)
        except harness.Failure as failure:
            raise harness.Failure(f"{failure}; Orca spoke {spoken(self.log)}") from None

    def tree(self, pid):
        """vlx32's accessible objects as a reader finds them."""
        result = subprocess.run([self.python, os.path.join(HERE, "accessible_tree.py"), str(pid)], env=self.env,
                                capture_output=True, text=True, timeout=WAIT, stdin=subprocess.DEVNULL)
        check(result.returncode == 0, f"accessible_tree.py: exit {result.returncode}: {result.stderr.strip()}")
        return json.loads(result.stdout)


def notes_are_spoken_as_they_appear(args, scratch):
    """Each start's note is announced when it shows, also one that replaces a note on
    show, and the note line is named by the text it shows."""
    session = harness.XSession(scratch)
    reader = ScreenReader(session, scratch)
    session.env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
    run = window_test.Vlx32(session, args)
    window = session.wait_window(MAIN_TITLE, WAIT)
    session.wait_active(window, WAIT)
    reader.start_orca()
    # As a user meets it: Orca has found the window that has the keyboard.
    reader.wait_spoken("Orca to present vlx32's window", 0, lambda said: MAIN_TITLE in said)

    # A failure's note, long enough on show to be read again by flat review.
    before = len(spoken(reader.log))
    session.xdotool("type", "--delay", "10", "/nonexistent/prog")
    session.xdotool("key", "Tab", "Tab", "space")  # Normal
    line = reader.wait_spoken("Orca to announce the note of a failed start", before,
                              lambda said: said.startswith("notification"))
    objects = reader.tree(run.proc.pid)
    frame = next((o for o in objects if o["role"] == "frame" and o["name"] == MAIN_TITLE), None)
    check(frame, f"no frame named {MAIN_TITLE!r} among vlx32's accessible objects")
    note = frame["description"]  # the note, as the window describes itself while it shows
    check("/nonexistent/prog" in note, f"the window's description {note!r} names no /nonexistent/prog")
    check(note in line, f"Orca said {line!r}, want the note {note!r}")
    lines = [o for o in objects if "showing" in o["states"] and o["role"] in ("label", "notification", "static")]
    check([o["name"] for o in lines] == [note],
          f"the note line is {[(o['role'], o['name']) for o in lines]}, want one named {note!r}")

    # A start's note in its place while it shows; back to the field by Shift+Tab,
    # which selects its text, so the path typed replaces it.
    before = len(spoken(reader.log))
    session.xdotool("key", "shift+Tab", "shift+Tab")
    session.xdotool("type", "--delay", "10", "/bin/true")
    session.xdotool("key", "Tab", "Tab", "space")
    line = reader.wait_spoken("Orca to announce the note that replaced the one on show", before,
                              lambda said: said.startswith("notification"))
    check("Started with normal priority" in line, f"Orca said {line!r}, want the note of /bin/true's start")
    # Not quit by keys, as the other rows do: while a reader listens to keys, Qt holds
    # each key until the registry answers, and one still held when vlx32 ends is never
    # freed (Qt's leak, which LeakSanitizer would report). The row ends it.
    check(run.proc.poll() is None, "vlx32 ended after its notes")


CASES = {
    "notes_are_spoken_as_they_appear": notes_are_spoken_as_they_appear,
}

if __name__ == "__main__":
    raise SystemExit(harness.main(CASES, __doc__))
