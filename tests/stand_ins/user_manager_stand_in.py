#!/usr/bin/python3
"""A stand-in for systemd's user manager on a private session bus, for tests.

Owns org.freedesktop.systemd1 and answers StartTransientUnit for scopes as systemd
252 does, refusals included, under systemd's error names: a property of the wrong
type (System.Error.ENXIO), no PIDs (FileNotFound), a pid that is gone
(UnixProcessIdUnknown), a Slice that is no slice or a name systemd does not take
(InvalidArgs), a caller that has left the bus (no unit). It announces the job with
JobNew, then replies; the job runs a moment later and ends with JobRemoved. Job ids
count up across every caller, from where an earlier session left them.

Running the job applies the scope where systemd would. With --slice-dir, on the cpu
hierarchy under DIR (app.slice): on cgroup v1, CPUWeight as cpu.shares = weight *
1024 / 100 and CPUWeight=idle as cpu.shares 2 (systemd writes no cpu.idle there), in
a group of the scope's own only while the scope or a living sibling sets a CPUWeight
(else the PIDs join DIR's own group); with --cgroup-version 2, CPUWeight=idle as
cpu.idle 1 and a weight as cpu.weight (cpu.shares where there is none), in a group of
its own always. With --unit-dir, the scope's group on the hierarchy that tells which
unit a process is in (name=systemd, or unified on v2) as UNIT_DIR/NAME. Every call is
appended to LOG as a block of lines that starts with "call": name=, mode=,
property.KEY=SIGNATURE VALUE and answer=, each value JSON-encoded.

A job runs --job-delay-ms after the reply (30 by default; more makes a slow manager,
as a desktop at login or under load is). As systemd 252 does, a job whose process
has exited by then (a zombie cannot be moved) still ends "done" and leaves the scope
active with no process in it. GetUnitProcesses lists a scope's processes, StopUnit
stops a scope (its processes killed) and appends "stopped=NAME" to LOG, and a job's
Cancel withdraws a job that has not run (its JobRemoved says "canceled") and appends
"canceled=NAME".

  user_manager_stand_in.py --log FILE --ready FILE [--slice-dir DIR] [--unit-dir DIR]
                           [--cgroup-version 1|2] [--mode MODE] [--job-delay-ms N]

MODE: "systemd-252" (the default), "before-252" (refuses CPUWeight=idle, as older
managers do), "without-io-weight" (knows no IOWeight), "name-taken" (the first name asked for is taken, as by a scope still
running from an earlier program of the same pid), "refuse" (every call gets
AccessDenied), "silent" (never answers).
"""

import argparse
import json
import os
import re
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

MANAGER = "org.freedesktop.systemd1.Manager"
INVALID_ARGS = "org.freedesktop.DBus.Error.InvalidArgs"
READ_ONLY = "org.freedesktop.DBus.Error.PropertyReadOnly"
UNIT_NAME = re.compile(r"[A-Za-z0-9:_.\\-]+\.scope")
SLICE_NAME = re.compile(r"[A-Za-z0-9:_.\\-]+\.slice")
# What systemd-run and vlx32 send for a scope, with the type systemd reads each as;
# systemd takes many more.
KNOWN = {"Description": "s", "Slice": "s", "PIDs": "au", "CPUWeight": "t", "IOWeight": "t", "AddRef": "b",
         "CollectMode": "s", "SendSIGHUP": "b", "Delegate": "b"}
COLLECT_MODES = ("inactive", "inactive-or-failed")
JOB_DELAY_MS = 30   # systemd moves the PIDs when the job runs, after the reply
JOB = "org.freedesktop.systemd1.Job"
SHARES_IDLE = 2     # CPUWeight=idle on cgroup v1


class Refused(dbus.DBusException):
    def __init__(self, name, text):
        super().__init__(text, name=name)


def signature(value):
    if isinstance(value, dbus.Array):
        return "a" + str(value.signature)
    return {dbus.String: "s", dbus.UInt64: "t", dbus.UInt32: "u", dbus.Int32: "i",
            dbus.Boolean: "b", dbus.Int64: "x"}.get(type(value), "?")


def plain(value):
    if isinstance(value, dbus.Array):
        return [plain(item) for item in value]
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    return int(value)


def write(path, text):
    with open(path, "w") as file:
        file.write(text)


def serve(make_manager, ready):
    """Owns systemd's name on the session bus with make_manager(bus) as its manager,
    writes READY once it does, and answers until it is killed."""
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    manager = make_manager(bus)
    name = dbus.service.BusName("org.freedesktop.systemd1", bus, do_not_queue=True)
    write(ready, "ready\n")
    GLib.MainLoop().run()
    del manager, name


def unit_path(name):
    """systemd's object path for a unit: bytes other than letters and digits as _XX."""
    label = "".join(c if c.isascii() and c.isalnum() else f"_{ord(c):02x}" for c in name)
    return "/org/freedesktop/systemd1/unit/" + label


class Units(dbus.service.FallbackObject):
    """Unit objects, for the InvocationID that systemd-run reads once its job is done,
    through "self", the caller's own unit."""

    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/systemd1/unit")
        self.bus = bus
        self.invocations = {}   # unit name -> id
        self.pids = {}          # pid -> unit name

    def add(self, name, pids):
        self.invocations[name] = dbus.Array(os.urandom(16), signature="y")
        self.pids.update((pid, name) for pid in pids)

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="v",
                         rel_path_keyword="path", sender_keyword="sender")
    def Get(self, interface, prop, path, sender):
        name = path.lstrip("/")
        if name == "self":
            daemon = self.bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
            name = self.pids.get(int(daemon.GetConnectionUnixProcessID(sender)), "")
        else:
            name = next((unit for unit in self.invocations if unit_path(unit).endswith(path)), "")
        if prop == "InvocationID" and name in self.invocations:
            return self.invocations[name]
        raise Refused("org.freedesktop.DBus.Error.UnknownObject", f"No unit {name} or property {prop}")


class Manager(dbus.service.Object):
    def __init__(self, bus, args):
        super().__init__(bus, "/org/freedesktop/systemd1")
        self.args = args
        self.units = Units(bus)
        # Ids are the manager's, shared by every caller: never assume one's own start at 1.
        self.next_job = 1000 + int(time.time()) % 100000
        self.taken = False
        self.cpu_groups = {}    # unit name -> its own cpu group, for scopes that set a CPUWeight
        self.groups = {}        # unit name -> the groups made for it
        self.jobs = {}          # job path -> (GLib source, id, name) of a job not yet run

    def log(self, entry):
        lines = ["call"]
        for key, value in entry.items():
            if key == "properties":
                lines += [f"property.{name}={sig} {json.dumps(item)}" for name, (sig, item) in value.items()]
            else:
                lines.append(f"{key}={json.dumps(value)}")
        with open(self.args.log, "a") as file:
            file.write("\n".join(lines) + "\n")

    def check(self, name, mode, properties, sender):
        for key, (sig, value) in properties.items():
            if key in KNOWN and sig != KNOWN[key]:
                raise Refused("System.Error.ENXIO", "Unexpected message contents")
        if mode not in ("fail", "replace"):
            raise Refused(INVALID_ARGS, f"Job mode {mode} invalid.")
        if not UNIT_NAME.fullmatch(name) or len(name) > 255:
            raise Refused(INVALID_ARGS, f"Invalid unit name or type.")
        if name in self.units.invocations or (self.args.mode == "name-taken" and not self.taken):
            self.taken = True
            raise Refused("org.freedesktop.systemd1.UnitExists", f"Unit {name} already exists.")
        for key, (_, value) in properties.items():
            if key not in KNOWN or (key == "IOWeight" and self.args.mode == "without-io-weight"):
                raise Refused(READ_ONLY, f"Cannot set property {key}, or unknown property.")
            if key in ("CPUWeight", "IOWeight"):
                idle_ok = key == "CPUWeight" and self.args.mode != "before-252"
                if not (1 <= value <= 10000 or (value == 0 and idle_ok)):
                    raise Refused(INVALID_ARGS, f"Value specified in {key} is out of range")
            if key == "CollectMode" and value not in COLLECT_MODES:
                raise Refused(INVALID_ARGS, f"Invalid collect mode: {value}")
        slice_name = properties.get("Slice", ("s", "app.slice"))[1]
        if not SLICE_NAME.fullmatch(slice_name) or len(slice_name) > 255:
            raise Refused(INVALID_ARGS, f"Unit {slice_name} is not a slice.")
        if slice_name != "app.slice":
            raise Refused(INVALID_ARGS, "This stand-in knows app.slice only.")
        pids = properties.get("PIDs", ("au", []))[1]
        if not pids:
            raise Refused("org.freedesktop.DBus.Error.FileNotFound", "Scope has no PIDs. Refusing.")
        for pid in pids:
            if pid <= 0 or not os.path.exists(f"/proc/{pid}"):
                raise Refused("org.freedesktop.DBus.Error.UnixProcessIdUnknown", f"Process with ID {pid} does not exist.")
        # systemd asks the bus who is calling; a caller that has gone gets nothing.
        try:
            self.daemon().GetConnectionUnixUser(sender)
        except dbus.DBusException:
            raise Refused("org.freedesktop.DBus.Error.NameHasNoOwner", f"Sender {sender} has left.")

    def daemon(self):
        return self.units.bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")

    @dbus.service.method(MANAGER, in_signature="ssa(sv)a(sa(sv))", out_signature="o",
                         async_callbacks=("reply", "error"), sender_keyword="sender")
    def StartTransientUnit(self, name, mode, properties, aux, reply, error, sender):
        received = {str(key): [signature(value), plain(value)] for key, value in properties}
        entry = {"name": str(name), "mode": str(mode), "properties": received}
        if self.args.mode == "silent":
            entry["answer"] = "none"
            self.log(entry)
            return
        try:
            if self.args.mode == "refuse":
                raise Refused("org.freedesktop.DBus.Error.AccessDenied", "Access denied")
            self.check(str(name), str(mode), {key: (sig, value) for key, (sig, value) in received.items()}, sender)
        except Refused as refusal:
            entry["answer"] = refusal.get_dbus_name()
            self.log(entry)
            error(refusal)
            return
        self.units.add(str(name), received.get("PIDs", ["au", []])[1])
        job_id = self.next_job
        self.next_job += 1
        job = f"/org/freedesktop/systemd1/job/{job_id}"
        entry["answer"] = job
        self.log(entry)
        self.JobNew(dbus.UInt32(job_id), dbus.ObjectPath(job), str(name))
        reply(dbus.ObjectPath(job))
        Job(self, job)
        source = GLib.timeout_add(self.args.job_delay_ms, self.run_job, job_id, job, str(name), received)
        self.jobs[job] = (source, job_id, str(name))

    def cancel(self, job):
        if job not in self.jobs:
            raise Refused("org.freedesktop.systemd1.NoSuchJob", f"Job {job} does not exist.")
        source, job_id, name = self.jobs.pop(job)
        GLib.source_remove(source)
        self.units.invocations.pop(name, None)
        with open(self.args.log, "a") as file:
            file.write(f"canceled={json.dumps(name)}\n")
        self.JobRemoved(dbus.UInt32(job_id), dbus.ObjectPath(job), name, "canceled")

    @staticmethod
    def alive(pid):
        try:
            # Bytes: the name in it is the program's, which need not be UTF-8.
            with open(f"/proc/{pid}/stat", "rb") as stat:
                return stat.read().rsplit(b")", 1)[1].split()[0] not in (b"Z", b"X")
        except OSError:
            return False

    def run_job(self, job_id, job, name, properties):
        self.jobs.pop(job, None)
        result = "done"
        pids = [pid for pid in properties.get("PIDs", ["au", []])[1] if self.alive(pid)]
        try:
            if self.args.unit_dir:
                group = os.path.join(self.args.unit_dir, name)
                os.mkdir(group)
                self.groups.setdefault(name, []).append(group)
                self.join(group, pids)
            if self.args.slice_dir:
                self.apply_cpu(name, properties, pids)
        except OSError as failure:
            # What systemd's unit gets as its Result; the job itself just failed.
            result = "failed"
            self.log({"name": name, "answer": result, "why": str(failure), "unit-result": "resources"})
        self.JobRemoved(dbus.UInt32(job_id), dbus.ObjectPath(job), name, result)
        return False

    @staticmethod
    def join(group, pids):
        for pid in pids:
            write(os.path.join(group, "cgroup.procs"), str(pid))

    def apply_cpu(self, name, properties, pids):
        weight = properties.get("CPUWeight", [None, None])[1]
        if self.args.cgroup_version == 2:
            group = os.path.join(self.args.slice_dir, name)
            os.mkdir(group)
            self.groups.setdefault(name, []).append(group)
            if weight == 0:
                write(os.path.join(group, "cpu.idle"), "1")
            elif weight is not None:
                if os.path.exists(os.path.join(group, "cpu.weight")):
                    write(os.path.join(group, "cpu.weight"), str(weight))
                else:
                    write(os.path.join(group, "cpu.shares"), str(weight * 1024 // 100))
            self.join(group, pids)
            return
        # On v1 systemd makes a unit's cpu group only where the slice needs the
        # controller: for a scope that sets a weight, or beside one that does.
        living = any(os.path.isdir(other) and open(os.path.join(other, "cgroup.procs")).read().strip()
                     for other in self.cpu_groups.values())
        if weight is None and not living:
            self.join(self.args.slice_dir, pids)
            return
        group = os.path.join(self.args.slice_dir, name)
        os.mkdir(group)
        self.groups.setdefault(name, []).append(group)
        shares = 1024 if weight is None else SHARES_IDLE if weight == 0 else weight * 1024 // 100
        write(os.path.join(group, "cpu.shares"), str(shares))
        if weight is not None:
            self.cpu_groups[name] = group
        self.join(group, pids)

    def processes(self, name):
        pids = set()
        for group in self.groups.get(name, []):
            try:
                with open(os.path.join(group, "cgroup.procs")) as procs:
                    pids.update(int(pid) for pid in procs.read().split())
            except OSError:
                pass
        return sorted(pids)

    @dbus.service.method(MANAGER, in_signature="s", out_signature="a(sus)")
    def GetUnitProcesses(self, name):
        if name not in self.units.invocations:
            raise Refused("org.freedesktop.systemd1.NoSuchUnit", f"Unit {name} not loaded.")
        return dbus.Array([(f"/{name}", dbus.UInt32(pid), "") for pid in self.processes(name)], signature="(sus)")

    @dbus.service.method(MANAGER, in_signature="ss", out_signature="o")
    def StopUnit(self, name, mode):
        if name not in self.units.invocations:
            raise Refused("org.freedesktop.systemd1.NoSuchUnit", f"Unit {name} not loaded.")
        for pid in self.processes(name):
            try:
                os.kill(pid, 9)
            except OSError:
                pass
        self.units.invocations.pop(name, None)
        with open(self.args.log, "a") as file:
            file.write(f"stopped={json.dumps(str(name))}\n")
        job_id = self.next_job
        self.next_job += 1
        job = f"/org/freedesktop/systemd1/job/{job_id}"
        GLib.timeout_add(1, lambda: self.JobRemoved(dbus.UInt32(job_id), dbus.ObjectPath(job), str(name), "done"))
        return dbus.ObjectPath(job)

    @dbus.service.signal(MANAGER, signature="uos")
    def JobNew(self, job_id, job, unit):
        pass

    @dbus.service.signal(MANAGER, signature="uoss")
    def JobRemoved(self, job_id, job, unit, result):
        pass


class Job(dbus.service.Object):
    """A job's object, for its Cancel; it goes with the job."""

    def __init__(self, manager, path):
        super().__init__(manager.units.bus, path)
        self.manager = manager
        self.path = path

    @dbus.service.method(JOB, in_signature="", out_signature="")
    def Cancel(self):
        self.manager.cancel(self.path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--ready", required=True)
    parser.add_argument("--slice-dir")
    parser.add_argument("--unit-dir")
    parser.add_argument("--cgroup-version", type=int, default=1, choices=[1, 2])
    parser.add_argument("--job-delay-ms", type=int, default=JOB_DELAY_MS)
    parser.add_argument("--mode", default="systemd-252",
                        choices=["systemd-252", "before-252", "without-io-weight", "name-taken", "refuse", "silent"])
    args = parser.parse_args()
    serve(lambda bus: Manager(bus, args), args.ready)


if __name__ == "__main__":
    main()
