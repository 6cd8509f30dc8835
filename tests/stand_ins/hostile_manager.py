#!/usr/bin/python3
"""A user manager for the scope client's hostile cases, on a private session bus.

Owns org.freedesktop.systemd1 and answers StartTransientUnit with a job object; what
follows depends on MODE:
  move   the job makes GROUP_DIR/NAME (a folder on systemd's own hierarchy, as the
         program's /proc/PID/cgroup names it), writes the PIDs to its cgroup.procs and
         ends "done", as systemd does
  done   the job ends "done" and moves nothing
Each call is appended to LOG as one JSON line: {"name", "mode", "properties":
{KEY: [SIGNATURE, VALUE]}}.

  hostile_manager.py --log FILE --ready FILE --mode MODE [--group-dir DIR] [--job-ms N]
"""

import argparse
import json
import os

import dbus
import dbus.service
from gi.repository import GLib

from user_manager_stand_in import plain, serve, signature

MANAGER = "org.freedesktop.systemd1.Manager"


class Manager(dbus.service.Object):
    def __init__(self, bus, args):
        super().__init__(bus, "/org/freedesktop/systemd1")
        self.args = args
        self.next_job = 1

    @dbus.service.method(MANAGER, in_signature="ssa(sv)a(sa(sv))", out_signature="o")
    def StartTransientUnit(self, name, mode, properties, aux):
        received = {str(key): [signature(value), plain(value)] for key, value in properties}
        with open(self.args.log, "a") as log:
            log.write(json.dumps({"name": str(name), "mode": str(mode), "properties": received}) + "\n")
        job_id = self.next_job
        self.next_job += 1
        job = f"/org/freedesktop/systemd1/job/{job_id}"
        GLib.timeout_add(self.args.job_ms, self.run_job, job_id, job, str(name), received.get("PIDs", ["au", []])[1])
        return dbus.ObjectPath(job)

    def run_job(self, job_id, job, name, pids):
        if self.args.mode == "move":
            group = os.path.join(self.args.group_dir, name)
            os.mkdir(group)
            for pid in pids:
                with open(os.path.join(group, "cgroup.procs"), "w") as procs:
                    procs.write(str(pid))
        self.JobRemoved(dbus.UInt32(job_id), dbus.ObjectPath(job), name, "done")
        return False

    @dbus.service.signal(MANAGER, signature="uoss")
    def JobRemoved(self, job_id, job, unit, result):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--ready", required=True)
    parser.add_argument("--group-dir")
    parser.add_argument("--job-ms", type=int, default=5, help="how long a job runs before it ends")
    parser.add_argument("--mode", required=True, choices=["move", "done"])
    args = parser.parse_args()
    serve(lambda bus: Manager(bus, args), args.ready)


if __name__ == "__main__":
    main()
