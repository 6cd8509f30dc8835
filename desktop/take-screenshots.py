#!/usr/bin/env python3
"""Takes the software centres' screenshots of both windows from a build:
    desktop/take-screenshots.py [BUILD_DIR]     (default: build)
vlx32 runs under Xvfb with openbox at scale 2, so the pictures carry the window
manager's frame and meet the stores' minimum of 624 x 351. They are written to
desktop/screenshots/; the metainfo takes their sizes from there at configure time."""

import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import harness  # noqa: E402

MAIN_TITLE = "Dorvath Velarix 32, Vers. 1.01"
HELP_TITLE = "VLX Help"
MINIMUM = (624, 351)


def png_size(path):
    with open(path, "rb") as f:
        return struct.unpack(">II", f.read(24)[16:24])


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build"))
    vlx32 = os.path.join(build, "vlx32")
    harness.check(os.access(vlx32, os.X_OK), f"no vlx32 in {build}: build it first")
    out_dir = os.path.join(HERE, "screenshots")
    scratch = harness.Scratch()
    try:
        # A screen big enough for both windows side by side at twice their size.
        session = harness.XSession(scratch, width=1920, height=1080)
        # A remembered path, so the field shows what a user would have there.
        with open(os.path.join(scratch.config, "vlx32.ini"), "w") as f:
            f.write("[general]\nprogram=/usr/bin/make\n")
        env = dict(session.env, QT_SCALE_FACTOR="2")
        run = harness.spawn([vlx32], env=env, stdout=open(os.path.join(scratch.path, "vlx32.log"), "w"),
                            stderr=open(os.path.join(scratch.path, "vlx32.err"), "w"))
        window = session.wait_window(MAIN_TITLE)
        session.wait_active(window)
        main_png = os.path.join(out_dir, "main-window.png")
        session.screenshot(window, main_png)
        session.xdotool("key", "--clearmodifiers", "F1")
        help_window = session.wait_window(HELP_TITLE)
        session.wait_active(help_window)
        help_png = os.path.join(out_dir, "help-window.png")
        session.screenshot(help_window, help_png)
        harness.stop(run)
        for png in (main_png, help_png):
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
