#!/usr/bin/env python3
"""Takes the software centres' screenshots of the main window from a build:
    desktop/take-screenshots.py [BUILD_DIR]     (default: build)
vlx32 runs under Xvfb with openbox at scale 2, so the pictures carry the window
manager's frame and meet the stores' minimum of 624 x 351: make started idle, with
the note below the buttons (main-window.png), and started high by a user without the
right to raise priority, whose note says so (no-right.png). They are written to
desktop/screenshots/; the metainfo takes their sizes from there at configure time.
Run as root: the second picture drops the rights with setpriv."""

import os
import resource
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import harness  # noqa: E402
from window_test import BUTTONS, MAIN_TITLE, button_centre, click  # noqa: E402

MINIMUM = (624, 351)
PROGRAM = "/usr/bin/make"


def png_size(path):
    with open(path, "rb") as f:
        return struct.unpack(">II", f.read(24)[16:24])


def without_rights():
    harness._die_with_parent()
    resource.setrlimit(resource.RLIMIT_NICE, (0, 0))
    resource.setrlimit(resource.RLIMIT_RTPRIO, (0, 0))


def shoot(session, scratch, vlx32, cls, png, as_nobody):
    """Starts PROGRAM with cls's button in a new vlx32 and takes the window with its note."""
    env = dict(session.env, QT_SCALE_FACTOR="2")
    log = open(os.path.join(scratch.path, f"vlx32-{cls}.log"), "w")
    # make finds no makefile in the scratch folder and ends; its words go to the log.
    if as_nobody:
        run = subprocess.Popen(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all",
                                "--bounding-set=-all", vlx32], env=env, start_new_session=True,
                               preexec_fn=without_rights, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                               cwd=scratch.path)
        harness._started.append(run)
    else:
        run = harness.spawn([vlx32], env=env, stdout=log, stderr=log, cwd=scratch.path)
    window = session.wait_window(MAIN_TITLE)
    session.wait_active(window)
    height = session.geometry(window)[3]
    stored = dict(BUTTONS)[cls]
    button_centre(session, window, stored)  # the layout before the note
    click(session, window, stored)
    harness.wait_until("the note line", lambda: session.geometry(window)[3] > height, 5.0)
    session.xdotool("mousemove", "--sync", "0", "0")  # no button drawn as under the pointer
    session.screenshot(window, png)
    harness.stop(run)
    log.close()


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build"))
    vlx32 = os.path.join(build, "vlx32")
    harness.check(os.access(vlx32, os.X_OK), f"no vlx32 in {build}: build it first")
    harness.check(os.access(PROGRAM, os.X_OK), f"no {PROGRAM} to start: apt-get install make")
    harness.check(os.geteuid() == 0, "run as root: the second picture is taken without the right")
    out_dir = os.path.join(HERE, "screenshots")
    scratch = harness.Scratch()
    try:
        session = harness.XSession(scratch, width=1920, height=1080)
        # The remembered path, so the field shows what a user would have there; nobody
        # reads it too.
        with open(os.path.join(scratch.config, "vlx32.ini"), "w") as f:
            f.write(f"[general]\nprogram={PROGRAM}\n")
        for folder in (scratch.path, scratch.runtime, scratch.config):
            os.chmod(folder, 0o777)
        os.chmod(os.path.join(scratch.config, "vlx32.ini"), 0o666)
        shots = [os.path.join(out_dir, "main-window.png"), os.path.join(out_dir, "no-right.png")]
        shoot(session, scratch, vlx32, "idle", shots[0], as_nobody=False)
        shoot(session, scratch, vlx32, "high", shots[1], as_nobody=True)
        for png in shots:
            size = png_size(png)
            harness.check(size[0] >= MINIMUM[0] and size[1] >= MINIMUM[1],
                          f"{png}: {size[0]} x {size[1]}, smaller than {MINIMUM[0]} x {MINIMUM[1]}")
            print(f"{os.path.relpath(png)}: {size[0]} x {size[1]}")
    finally:
        harness.stop_all()
        scratch.remove()


if __name__ == "__main__":
    try:
        main()
    except harness.Failure as failure:
        print(f"take-screenshots: {failure}", file=sys.stderr)
        sys.exit(1)
