#!/usr/bin/python3
"""A stand-in for systemd's user manager on a private session bus, for tests.

Owns org.freedesktop.systemd1 and answers StartTransientUnit for scopes as systemd
252 does: the reply names a job object, and the job runs a moment later and ends
with JobRemoved. Running the job applies the scope on the cgroup-v1 cpu hierarchy:
a group SLICE_DIR/NAME, CPUWeight as cpu.shares = weight * 1024 / 100, CPUWeight=idle
as cpu.idle = 1, then the PIDs into cgroup.procs. Every call is appended to LOG as a
block of lines that starts with "call": name=, mode=, property.KEY=SIGNATURE VALUE
and answer=, each value JSON-encoded.

  user_manager_stand_in.py --log FILE --ready FILE [--slice-dir DIR] [--mode MODE]

MODE: "systemd-252" (the default), "before-252" (refuses CPUWeight=idle, as older
managers do), "without-io-weight" (knows no IOWeight), "name-taken" (the first name asked for is taken, as by a scope still
running from an earlier program of the same pid), "refuse" (every call gets
AccessDenied), "silent" (never answers).
"""

import argparse
import json
import os
import re

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

MANAGER = "org.freedesktop.systemd1.Manager"
INVALID_ARGS = "org.freedesktop.DBus.Error.InvalidArgs"
READ_ONLY = "org.freedesktop.DBus.Error.PropertyReadOnly"
UNIT_NAME = re.compile(r"[A-Za-z0-9:_.\\-]+\.scope")
# What systemd-run and vlx32 send for a scope; systemd takes many more.
KNOWN = {"Description", "Slice", "PIDs", "CPUWeight", "IOWeight", "AddRef", "CollectMode",
         "SendSIGHUP", "Delegate"}
JOB_DELAY_MS = 30   # systemd moves the PIDs when the job runs, after the reply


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
        self.next_job = 1
        self.taken = False

    def log(self, entry):
        lines = ["call"]
        for key, value in entry.items():
            if key == "properties":
                lines += [f"property.{name}={sig} {json.dumps(item)}" for name, (sig, item) in value.items()]
            else:
                lines.append(f"{key}={json.dumps(value)}")
        with open(self.args.log, "a") as file:
            file.write("\n".join(lines) + "\n")

    def check(self, name, mode, properties):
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
        if properties.get("Slice", ("s", "app.slice"))[1] != "app.slice":
            raise Refused(INVALID_ARGS, "This stand-in knows app.slice only.")

    @dbus.service.method(MANAGER, in_signature="ssa(sv)a(sa(sv))", out_signature="o",
                         async_callbacks=("reply", "error"))
    def StartTransientUnit(self, name, mode, properties, aux, reply, error):
        received = {str(key): [signature(value), plain(value)] for key, value in properties}
        entry = {"name": str(name), "mode": str(mode), "properties": received}
        if self.args.mode == "silent":
            entry["answer"] = "none"
            self.log(entry)
            return
        try:
            if self.args.mode == "refuse":
                raise Refused("org.freedesktop.DBus.Error.AccessDenied", "Access denied")
            self.check(str(name), str(mode), {key: (sig, value) for key, (sig, value) in received.items()})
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
        reply(dbus.ObjectPath(job))
        GLib.timeout_add(JOB_DELAY_MS, self.run_job, job_id, job, str(name), received)

    def run_job(self, job_id, job, name, properties):
        result = "done"
        if self.args.slice_dir:
            try:
                group = os.path.join(self.args.slice_dir, name)
                os.mkdir(group)
                weight = properties.get("CPUWeight", ["t", 100])[1]
                if weight == 0:
                    write(os.path.join(group, "cpu.idle"), "1")
                else:
                    write(os.path.join(group, "cpu.shares"), str(weight * 1024 // 100))
                for pid in properties.get("PIDs", ["au", []])[1]:
                    write(os.path.join(group, "cgroup.procs"), str(pid))
            except OSError as failure:
                result = "failed"
                self.log({"name": name, "answer": result, "why": str(failure)})
        self.JobRemoved(dbus.UInt32(job_id), dbus.ObjectPath(job), name, result)
        return False

    @dbus.service.signal(MANAGER, signature="uoss")
    def JobRemoved(self, job_id, job, unit, result):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--ready", required=True)
    parser.add_argument("--slice-dir")
    parser.add_argument("--mode", default="systemd-252",
                        choices=["systemd-252", "before-252", "without-io-weight", "name-taken", "refuse", "silent"])
    args = parser.parse_args()
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    manager = Manager(bus, args)
    name = dbus.service.BusName("org.freedesktop.systemd1", bus, do_not_queue=True)
    write(args.ready, "ready\n")
    GLib.MainLoop().run()
    del manager, name


if __name__ == "__main__":
    main()
