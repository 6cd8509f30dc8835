#!/usr/bin/python3
"""Exec to a program's first instruction through a real systemd user manager: vlx32's
scope beside systemd's own tool, side by side, every starter run from inside the
user's session as a service of the manager's. Run by tests/with_real_user_manager.sh,
which names the manager in VLX32_REAL_MANAGER_*; prints one JSON list of rounds, each
an object starter -> microseconds (null when no time stamp came), the reference first.

  real_manager_startup.py --vlx32 PATH --bin-dir DIR --starts N
"""

import argparse
import json
import os
import shutil
import subprocess
import tempfile

SYSTEMD_RUN = "`systemd-run --user --scope PROGRAM`"
VLX32 = "`vlx32 PROGRAM /N` through the manager"
NO_BUS = "`vlx32 PROGRAM /N` without a bus"
COMMAND_FORM = "`vlx32 /N -- PROGRAM` through the manager"
COMMAND_FORM_NO_BUS = "`vlx32 /N -- PROGRAM` without a bus"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--vlx32", required=True)
    parser.add_argument("--bin-dir", required=True)
    parser.add_argument("--starts", type=int, default=15)
    args = parser.parse_args()
    manager, uid, gid = (os.environ[f"VLX32_REAL_MANAGER_{key}"] for key in ("PID", "UID", "GID"))
    runtime = os.environ["VLX32_REAL_MANAGER_RUNTIME"]
    bus = f"unix:path={runtime}/bus"
    folder = tempfile.mkdtemp(prefix="vlx32-bench-manager-")
    try:
        os.chmod(folder, 0o777)
        config = os.path.join(folder, "config")
        os.mkdir(config)
        os.chmod(config, 0o777)
        fifo = os.path.join(folder, "stamp.fifo")
        stamp = os.path.join(args.bin_dir, "bench_stamp")
        timer = os.path.join(args.bin_dir, "bench_exec_timer")

        # No display in the service's environment: vlx32 starts as from a console,
        # so the figure is the scope's cost and not Qt's (part 3 has that).
        def exec_time_us(command, extra_env):
            env = {"BENCH_STAMP_FIFO": fifo, "XDG_CONFIG_HOME": config, **extra_env}
            out = subprocess.run(
                ["nsenter", "--mount", "--target", manager, "--", "setpriv", f"--reuid={uid}", f"--regid={gid}",
                 "--clear-groups", "--inh-caps=-all", "--", "env", "-i", "PATH=/usr/bin:/bin",
                 f"XDG_RUNTIME_DIR={runtime}", f"DBUS_SESSION_BUS_ADDRESS={bus}",
                 "systemd-run", "--user", "--quiet", "--wait", "--pipe", "--collect"]
                + [f"--setenv={key}={value}" for key, value in env.items()]
                + [timer, fifo, "10000"] + command,
                stdin=subprocess.DEVNULL, capture_output=True, text=True)
            try:
                return float(out.stdout.split()[-1]) if out.returncode == 0 else None
            except (ValueError, IndexError):
                return None

        cases = [
            (SYSTEMD_RUN, [shutil.which("systemd-run") or "/usr/bin/systemd-run", "--user", "--scope", "--quiet",
                           stamp], {}),
            (VLX32, [args.vlx32, stamp, "/N"], {}),
            # An address where nothing listens: the start as without systemd.
            (NO_BUS, [args.vlx32, stamp, "/N"], {"DBUS_SESSION_BUS_ADDRESS": f"unix:path={folder}/no-bus"}),
            # The command form: vlx32 moves itself into the scope and becomes PROGRAM,
            # as systemd-run --scope does.
            (COMMAND_FORM, [args.vlx32, "/N", "--", stamp], {}),
            (COMMAND_FORM_NO_BUS, [args.vlx32, "/N", "--", stamp],
             {"DBUS_SESSION_BUS_ADDRESS": f"unix:path={folder}/no-bus"}),
        ]
        rounds = [{name: exec_time_us(command, extra_env) for name, command, extra_env in cases}
                  for _ in range(args.starts)]
        print(json.dumps(rounds))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
