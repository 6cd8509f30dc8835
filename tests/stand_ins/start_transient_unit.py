#!/usr/bin/python3
"""Asks the user manager on a bus for a transient unit with properties of exactly the
types given, and prints what came back: "reply JOB" or "error NAME", then "jobnew
before-reply" or "jobnew none" (whether JobNew for the job came ahead of the reply).
With --leave, sends the call and leaves the bus at once, printing nothing.

  start_transient_unit.py ADDRESS NAME PROPERTIES [--leave]

PROPERTIES is JSON: [[KEY, SIGNATURE, VALUE], ...]; "$PID" as a value is this
process's pid, "$GONE" that of a child that has exited and been reaped.
"""

import json
import os
import sys

import dbus
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

TYPES = {"s": dbus.String, "t": dbus.UInt64, "u": dbus.UInt32, "i": dbus.Int32, "b": dbus.Boolean}


def typed(signature, value):
    if value == "$PID":
        value = os.getpid()
    elif value == "$GONE":
        child = os.fork()
        if child == 0:
            os._exit(0)
        os.waitpid(child, 0)
        value = child
    if signature.startswith("a"):
        return dbus.Array([typed(signature[1:], item) for item in value], signature=signature[1:])
    return TYPES[signature](value)


def main():
    address, name, properties = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(address)
    manager = bus.get_object("org.freedesktop.systemd1", "/org/freedesktop/systemd1", introspect=False)
    args = (name, "fail", dbus.Array([dbus.Struct((key, typed(sig, value)), signature=None)
                                      for key, sig, value in properties], signature="(sv)"),
            dbus.Array([], signature="(sa(sv))"))
    if "--leave" in sys.argv:
        bus.call_async("org.freedesktop.systemd1", "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                       "StartTransientUnit", "ssa(sv)a(sa(sv))", args, None, None)
        bus.flush()
        bus.close()
        return
    announced = []
    bus.add_signal_receiver(lambda job_id, job, unit: announced.append(str(job)), signal_name="JobNew",
                            dbus_interface="org.freedesktop.systemd1.Manager", path="/org/freedesktop/systemd1")
    loop = GLib.MainLoop()
    answer = {}

    def replied(job):
        answer["reply"] = str(job)
        answer["announced"] = str(job) in announced
        loop.quit()

    def failed(error):
        answer["error"] = error.get_dbus_name()
        loop.quit()

    manager.StartTransientUnit(*args, dbus_interface="org.freedesktop.systemd1.Manager", signature="ssa(sv)a(sa(sv))",
                               reply_handler=replied, error_handler=failed, timeout=10)
    GLib.timeout_add(10000, loop.quit)
    loop.run()
    if "reply" in answer:
        print("reply", answer["reply"])
        print("jobnew", "before-reply" if answer["announced"] else "none")
    else:
        print("error", answer.get("error", "none"))


if __name__ == "__main__":
    main()
