"""Shared by the end-to-end tests: processes that never outlive the test, an X
server with a window manager, the probe's report, screenshots."""

import argparse
import collections
import configparser
import ctypes
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zlib

SKIP = 77  # CTest's SKIP_RETURN_CODE for these tests

_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1
_started = []


def _die_with_parent():
    # A test killed by CTest's timeout takes its X server and programs with it.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


def spawn(argv, env, **kwargs):
    """Starts argv in a process group of its own, stopped again by stop_all()."""
    proc = subprocess.Popen(argv, env=env, start_new_session=True, preexec_fn=_die_with_parent,
                            stdin=subprocess.DEVNULL, **kwargs)
    _started.append(proc)
    return proc


def stop(proc, grace=3.0):
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
            proc.wait(grace)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            pass
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()
    # The group may still hold children after its leader is gone.
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def stop_all():
    while _started:
        stop(_started.pop())


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_until(what, predicate, timeout=10.0, interval=0.02):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"timed out after {timeout:g} s waiting for {what}")
        time.sleep(interval)


class Scratch:
    """A fresh folder with a home, a config folder and a runtime folder."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="vlx32-e2e-")
        self.home = self.sub("home")
        self.config = self.sub("config")
        self.runtime = self.sub("runtime")
        os.chmod(self.runtime, 0o700)
        self.report = os.path.join(self.path, "report")
        self.settings = os.path.join(self.config, "vlx32.ini")

    def sub(self, name):
        path = os.path.join(self.path, name)
        os.makedirs(path, exist_ok=True)
        return path

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


# The fonts a row's windows get, whatever the machine's default is (Noto Sans where
# KDE's packages are, Cantarell with GNOME's): DejaVu, which the suite installs.
DEJAVU = "/usr/share/fonts/truetype/dejavu"
# The desktops' default fonts, each a family, the folder that holds it and its package.
DESKTOP_FONTS = [("DejaVu Sans", DEJAVU, "fonts-dejavu-core"),
                 ("Noto Sans", "/usr/share/fonts/truetype/noto", "fonts-noto-core"),
                 ("Cantarell", "/usr/share/fonts/opentype/cantarell", "fonts-cantarell")]


def font_config(scratch, folder=DEJAVU, family="DejaVu Sans", package="fonts-dejavu-core"):
    """A fontconfig file of the row's own that offers only the fonts in `folder`, `family`
    first for sans-serif (Qt's default), with the machine's rendering rules and caches:
    every family a window asks for is one of them. Readable by the users the row runs
    programs as."""
    check(os.path.isdir(folder), f"no fonts in {folder} (Debian package {package})")
    fonts = scratch.sub("fonts")
    path = os.path.join(fonts, family.replace(" ", "-") + ".conf")
    if not os.path.exists(path):
        os.chmod(scratch.path, os.stat(scratch.path).st_mode & 0o7777 | 0o111)
        os.chmod(fonts, 0o755)
        with open(path, "w") as f:
            f.write('<?xml version="1.0"?>\n<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">\n'
                    f"<fontconfig>\n  <dir>{folder}</dir>\n"
                    "  <cachedir>/var/cache/fontconfig</cachedir>\n"
                    '  <cachedir prefix="xdg">fontconfig</cachedir>\n'
                    f'  <alias binding="same"><family>sans-serif</family><prefer><family>{family}</family></prefer></alias>\n'
                    '  <include ignore_missing="yes">/etc/fonts/conf.d</include>\n</fontconfig>\n')
        os.chmod(path, 0o644)
    return path


def clean_env(scratch, display=None):
    """The environment vlx32 runs in: nothing of the caller's desktop or Qt set-up, and
    the fonts pinned (font_config)."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_SESSION_TYPE",
                        "XDG_CURRENT_DESKTOP", "SESSION_MANAGER", "DBUS_SESSION_BUS_ADDRESS")
           and not k.startswith("QT_") and not k.startswith("VLX32_")}
    env.update(HOME=scratch.home, XDG_CONFIG_HOME=scratch.config, XDG_RUNTIME_DIR=scratch.runtime,
               VLX32_PROBE_OUT=scratch.report, LC_ALL="C.UTF-8", FONTCONFIG_FILE=font_config(scratch))
    if display:
        env["DISPLAY"] = display
    return env


def read_report(path, timeout=10.0):
    """The probe's key=value report, once it is there (it is renamed into place whole)."""
    wait_until(f"the probe's report {path}", lambda: os.path.exists(path), timeout)
    with open(path) as f:
        return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)


def group_nice(report):
    parts = report.get("autogroup", "").split()
    return int(parts[2]) if len(parts) == 3 and parts[1] == "nice" else None


# The class table as the probe sees it: (policy, rtprio, nice, ioclass, iolevel, group nice).
CLASSES = {
    "idle": ("idle", 0, None, 3, None, 19),
    "normal": ("other", 0, 0, 0, None, 0),
    "high": ("other", 0, -10, 2, 0, -10),
    "real-time": ("rr", 10, None, 2, 0, -10),
}


def desktop_entry_key(key):
    """A key of the desktop entry vlx32 installs, as the source tree holds it."""
    entry = configparser.ConfigParser(interpolation=None)
    entry.optionxform = str
    entry.read(os.path.join(os.path.dirname(__file__), "../../desktop/io.github.vlx32.Vlx32.desktop"))
    return entry["Desktop Entry"].get(key)


def new_sessions_get_own_group():
    """Autogroups on and this process in the root cpu cgroup: a new session then gets
    a scheduling group of its own, and Idle runs as SCHED_BATCH at nice 19 in it."""
    try:
        with open("/proc/sys/kernel/sched_autogroup_enabled") as f:
            if f.read().strip() != "1":
                return False
        with open("/proc/self/cgroup") as f:
            lines = [line.rstrip("\n").split(":", 2) for line in f]
    except OSError:
        return False
    for _, controllers, path in lines:
        if "cpu" in controllers.split(","):
            return path == "/"
    unified = next((path for _, controllers, path in lines if controllers == ""), "/")
    if unified == "/":
        return True
    try:
        with open("/sys/fs/cgroup/cgroup.subtree_control") as f:
            return "cpu" not in f.read().split()
    except OSError:
        return True


# What a case may need of the process that runs it, probed from what the process
# really has (its effective capabilities, what the kernel grants when tried), never
# from its uid alone. As root with every capability (CI) nothing skips.
BECOME_OTHER_USERS = "become other users"  # setpriv to nobody: CAP_SETUID, CAP_SETGID, tried
RAISE_CLASSES = "raise classes"  # lower nice values, SCHED_RR: CAP_SYS_NICE
SYS_ADMIN = "mount in a namespace of its own"  # CAP_SYS_ADMIN, tried
_CAPABILITIES = {BECOME_OTHER_USERS: {"CAP_SETUID": 7, "CAP_SETGID": 6},
                 RAISE_CLASSES: {"CAP_SYS_NICE": 23},
                 SYS_ADMIN: {"CAP_SYS_ADMIN": 21}}
_lacking = {}


def _effective_capabilities():
    try:
        with open("/proc/self/status") as f:
            return next(int(line.split()[1], 16) for line in f if line.startswith("CapEff:"))
    except (OSError, StopIteration):
        return 0


def _child_manages(attempt):
    pid = os.fork()
    if pid == 0:
        try:
            os._exit(0 if attempt() else 1)
        except BaseException:
            os._exit(1)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status) == 0


def _becomes_nobody():
    # A user namespace may grant the capabilities but map no other uid.
    def attempt():
        os.setgroups([])
        os.setresgid(65534, 65534, 65534)
        os.setresuid(65534, 65534, 65534)
        return True
    return _child_manages(attempt)


def _makes_mount_namespace():
    return _child_manages(lambda: _libc.unshare(0x00020000) == 0)  # CLONE_NEWNS


def _lacks(right):
    if right not in _lacking:
        has = _effective_capabilities()
        missing = [name for name, bit in _CAPABILITIES[right].items() if not has & (1 << bit)]
        why = None
        if missing:
            why = "this process lacks " + ", ".join(missing)
        elif right == BECOME_OTHER_USERS and not shutil.which("setpriv"):
            why = "no setpriv"
        elif right == BECOME_OTHER_USERS and not _becomes_nobody():
            why = "the kernel refuses to make it nobody"
        elif right == SYS_ADMIN and not _makes_mount_namespace():
            why = "the kernel refuses it a mount namespace"
        _lacking[right] = why
    return _lacking[right]


def needs_root(purpose, *rights):
    """None when this process has every one of `rights`; else the reason to skip,
    "needs root: PURPOSE (what is missing)", for a case to return."""
    lacking = [why for why in map(_lacks, rights) if why]
    return f"needs root: {purpose} ({'; '.join(lacking)})" if lacking else None


def has(*rights):
    return not any(map(_lacks, rights))


def needs_writable(path, purpose):
    """None when this process may write in `path`; else the reason to skip (a build tree
    of another user's, run by one without rights)."""
    return None if os.access(path, os.W_OK) else f"needs to write in {path}: {purpose}"


def privileged():
    """Whether this process may raise classes and become other users, as root may."""
    return has(RAISE_CLASSES, BECOME_OTHER_USERS)


def check_class(report, name):
    """Fails unless the probe ran in class `name` of the launcher's table."""
    policy, rtprio, nice, ioclass, iolevel, gnice = CLASSES[name]
    if name == "idle" and new_sessions_get_own_group():
        policy, nice = "batch", 19
    seen = (report.get("policy"), int(report.get("rtprio", -1)), int(report.get("nice", 99)),
            int(report.get("ioclass", -1)), int(report.get("iolevel", -1)))
    want = (policy, rtprio, seen[2] if nice is None else nice, ioclass, seen[4] if iolevel is None else iolevel)
    check(seen == want, f"{name}: probe reports policy/rtprio/nice/ioclass/iolevel {seen}, want {want}")
    actual_group = group_nice(report)
    if actual_group is not None:
        check(actual_group == gnice, f"{name}: group nice {actual_group}, want {gnice}")


def may_use_realtime():
    try:
        os.sched_setscheduler(0, os.SCHED_RR, os.sched_param(10))
    except OSError:
        return False
    os.sched_setscheduler(0, os.SCHED_OTHER, os.sched_param(0))
    return True


class XSession:
    """Xvfb on a display number of its own choosing, with openbox (or `wm`) managing it."""

    def __init__(self, scratch, width=1024, height=768, wm="openbox"):
        self.scratch = scratch
        read_end, write_end = os.pipe()
        self.xvfb = spawn(["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{width}x{height}x24",
                           "-dpi", "96", "-nolisten", "tcp", "-noreset"],
                          env=dict(os.environ), pass_fds=(write_end,),
                          stdout=subprocess.DEVNULL, stderr=open(os.path.join(scratch.path, "xvfb.log"), "w"))
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        check(number.isdigit(), "Xvfb did not report a display number (see xvfb.log)")
        self.display = ":" + number
        self.env = clean_env(scratch, self.display)
        self.wm = spawn([wm, *(["--sm-disable"] if wm == "openbox" else [])], env=self.env,
                        stdout=subprocess.DEVNULL, stderr=open(os.path.join(scratch.path, f"{wm}.log"), "w"))
        wait_until(f"{wm} to manage the screen",
                   lambda: "window id" in self.run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK"))

    def run(self, *argv, check_rc=False):
        result = subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=30,
                                stdin=subprocess.DEVNULL)
        if check_rc and result.returncode != 0:
            raise Failure(f"{' '.join(argv)}: exit {result.returncode}: {result.stderr.strip()}")
        return result.stdout

    def xdotool(self, *args):
        return self.run("xdotool", *args, check_rc=True)

    def find_windows(self, title):
        """Ids of the mapped windows whose title is exactly `title`."""
        out = self.run("xdotool", "search", "--onlyvisible", "--name", "^" + _regex_escape(title) + "$")
        return [int(w) for w in out.split()]

    def wait_window(self, title, timeout=15.0):
        return wait_until(f"a window titled {title!r}", lambda: (self.find_windows(title) or [None])[0], timeout)

    def active_window(self):
        out = self.run("xprop", "-root", "_NET_ACTIVE_WINDOW")
        return int(out.split()[-1], 16) if "#" in out else None

    def wait_active(self, window, timeout=10.0):
        wait_until(f"window {window:#x} to be active", lambda: self.active_window() == window, timeout)

    def prop(self, window, name):
        return self.run("xprop", "-id", str(window), name)

    def geometry(self, window):
        """(x, y, width, height) of the window on the screen, without its frame."""
        # xwininfo, not xdotool getwindowgeometry, which counts the frame twice.
        out = self.run("xwininfo", "-id", str(window), check_rc=True)
        values = dict(line.strip().split(":", 1) for line in out.splitlines() if ":" in line)
        return tuple(int(values[k]) for k in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))

    def frame(self, window):
        """The window manager's frame around `window` (the root's child holding it)."""
        while True:
            tree = self.run("xwininfo", "-tree", "-id", str(window), check_rc=True)
            root = int(re.search(r"Root window id: (0x[0-9a-f]+)", tree).group(1), 16)
            parent = int(re.search(r"Parent window id: (0x[0-9a-f]+)", tree).group(1), 16)
            if parent == root:
                return window
            window = parent

    def screenshot(self, window, png_path):
        """Writes the window with its frame, as a person sees it, to png_path."""
        xwd = subprocess.run(["xwd", "-silent", "-id", str(self.frame(window))], env=self.env,
                             capture_output=True, timeout=30, check=True).stdout
        os.makedirs(os.path.dirname(png_path), exist_ok=True)
        with open(png_path, "wb") as f:
            f.write(xwd_to_png(xwd))


class StartupListener:
    """A bare X client that listens on the root window as a launcher does for the
    startup notification messages (_NET_STARTUP_INFO_BEGIN, then _NET_STARTUP_INFO)."""

    def __init__(self, display):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(10)
        self.sock.connect(f"/tmp/.X11-unix/X{display.lstrip(':').split('.')[0]}")
        self.sock.sendall(struct.pack("<BxHHHHxx", ord("l"), 11, 0, 0, 0))
        status, _, _, _, length = struct.unpack("<BBHHH", self.read(8))
        setup = self.read(length * 4)
        check(status == 1, f"the X server refused the connection: {setup[:80]!r}")
        vendor, formats = struct.unpack_from("<H", setup, 16)[0], setup[21]
        self.root = struct.unpack_from("<I", setup, 32 + (vendor + 3) // 4 * 4 + 8 * formats)[0]
        self.begin, self.more = self.intern("_NET_STARTUP_INFO_BEGIN"), self.intern("_NET_STARTUP_INFO")
        # ChangeWindowAttributes(root, CWEventMask = PropertyChangeMask): where the messages go.
        self.sock.sendall(struct.pack("<BxHIII", 2, 4, self.root, 0x800, 0x400000))
        self.pending = []

    def read(self, size):
        data = b""
        while len(data) < size:
            chunk = self.sock.recv(size - len(data))
            check(chunk, "the X server closed the connection")
            data += chunk
        return data

    def intern(self, name):
        padded = name.encode() + b"\0" * (-len(name) % 4)
        self.sock.sendall(struct.pack("<BBHHxx", 16, 0, 2 + len(padded) // 4, len(name)) + padded)
        while True:
            packet = self.read(32)
            if packet[0] == 1:
                return struct.unpack_from("<I", packet, 8)[0]
            check(packet[0] != 0, f"X error {packet[1]} interning {name}")

    def messages(self, until, timeout=15.0):
        """The whole messages seen until one satisfies `until`."""
        done, current = [], {}
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                packet = self.read(32)
            except (socket.timeout, TimeoutError):
                break
            sender, kind = struct.unpack_from("<II", packet, 4)
            if packet[0] & 0x7F != 33 or kind not in (self.begin, self.more):
                continue
            # The pieces of one message come from one window; senders may interleave.
            if kind == self.begin:
                current[sender] = b""
            if sender not in current:
                continue
            current[sender] += packet[12:32]
            if b"\0" in current[sender]:
                done.append(current.pop(sender).split(b"\0")[0].decode(errors="replace"))
                if until(done[-1]):
                    break
        return done


def startup_message(text):
    """A startup notification message as (kind, {key: value}), its quoted values unescaped."""
    kind, _, rest = text.partition(":")
    keys = {}
    for key, quoted, bare in re.findall(r'\s*([A-Z_]+)=(?:"((?:[^"\\]|\\.)*)"|(\S*))', rest):
        keys[key] = re.sub(r"\\(.)", r"\1", quoted) if quoted or not bare else bare
    return kind, keys


def _regex_escape(text):
    return "".join("\\" + c if c in r".^$*+?()[]{}|\\" else c for c in text)


def xwd_to_png(data):
    """A 24- or 32-bit TrueColor ZPixmap XWD dump as PNG bytes."""
    fields = struct.unpack(">25I", data[:100])
    header_size, _, pixmap_format, _, width, height = fields[:6]
    byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
    masks, ncolors = fields[14:17], fields[19]
    check(pixmap_format == 2 and bits_per_pixel in (24, 32), "xwd: not a TrueColor ZPixmap")
    pixels = data[header_size + 12 * ncolors:]
    step = bits_per_pixel // 8
    order = "little" if byte_order == 0 else "big"
    shifts = [(m & -m).bit_length() - 1 for m in masks]
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        line = pixels[y * bytes_per_line:y * bytes_per_line + width * step]
        for x in range(0, width * step, step):
            value = int.from_bytes(line[x:x + step], order)
            rows += bytes(((value & m) >> s) & 0xFF for m, s in zip(masks, shifts))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b""))


class Png:
    """An 8-bit RGB or RGBA PNG, not interlaced (what the compositors' screenshot tools
    write), read pixel by pixel as (r, g, b)."""

    def __init__(self, path):
        with open(path, "rb") as f:
            data = f.read()
        check(data[:8] == b"\x89PNG\r\n\x1a\n", f"{path}: not a PNG")
        at, idat = 8, b""
        while at < len(data):
            length, kind = struct.unpack(">I4s", data[at:at + 8])
            body = data[at + 8:at + 8 + length]
            if kind == b"IHDR":
                self.width, self.height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
                check(depth == 8 and colour in (2, 6) and not interlace, f"{path}: not 8-bit RGB(A), not interlaced")
                self.step = 3 if colour == 2 else 4
            elif kind == b"IDAT":
                idat += body
            at += 12 + length
        raw, stride = zlib.decompress(idat), self.width * self.step
        rows, previous = [], bytearray(stride)
        for y in range(self.height):
            kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
            for x in range(stride):
                left = line[x - self.step] if x >= self.step else 0
                up, corner = previous[x], previous[x - self.step] if x >= self.step else 0
                if kind == 1:
                    line[x] = (line[x] + left) & 0xFF
                elif kind == 2:
                    line[x] = (line[x] + up) & 0xFF
                elif kind == 3:
                    line[x] = (line[x] + (left + up) // 2) & 0xFF
                elif kind == 4:
                    p = left + up - corner
                    pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                    line[x] = (line[x] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 0xFF
            rows.append(line)
            previous = line
        self.rows = rows

    def pixel(self, x, y):
        at = x * self.step
        return tuple(self.rows[y][at:at + 3])

    def colours(self, rect, skip=()):
        """How often each colour occurs in rect (x, y, width, height), leaving out the rects in skip."""
        x0, y0, w, h = rect

        def hidden(x, y):
            return any(s[0] <= x < s[0] + s[2] and s[1] <= y < s[1] + s[3] for s in skip)
        return collections.Counter(self.pixel(x, y) for y in range(max(0, y0), min(self.height, y0 + h))
                                   for x in range(max(0, x0), min(self.width, x0 + w)) if not hidden(x, y))


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    check(head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR", f"{path}: not a PNG")
    return struct.unpack(">II", head[16:24])


def main(cases, description):
    """Runs the case named on the command line; exit 0 passed, 1 failed, 77 skipped."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("case", choices=sorted(cases))
    parser.add_argument("--vlx32", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--out-dir", required=True, help="where screenshots and logs go")
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    scratch = Scratch()
    if not os.access(args.out_dir, os.W_OK):
        # A build tree of another user's: the screenshots and logs go with the scratch.
        args.out_dir = scratch.sub("out")
    try:
        outcome = cases[args.case](args, scratch)
        if isinstance(outcome, str):
            print(f"SKIP: {outcome}")
            return SKIP
        print(f"{args.case}: passed")
        return 0
    except Failure as failure:
        print(f"{args.case}: FAILED: {failure}", file=sys.stderr)
        for log in ("xvfb.log", "openbox.log", "icewm.log", "vlx32.log"):
            path = os.path.join(scratch.path, log)
            if os.path.exists(path) and os.path.getsize(path):
                print(f"--- {log}\n{open(path, errors='replace').read()}", file=sys.stderr)
        return 1
    finally:
        stop_all()
        scratch.remove()
