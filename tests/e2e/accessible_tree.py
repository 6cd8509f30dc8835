"""The accessible objects of the application with process id PID, as a screen reader
reads them over AT-SPI: one JSON list of {role, name, description, states}, depth first.

    accessible_tree.py PID   run with a Python that has pyatspi (python3-pyatspi)"""

import json
import sys

import pyatspi


def walk(obj, out, depth=0):
    if obj is None or depth > 40:
        return
    out.append({"role": obj.getRoleName(), "name": obj.name, "description": obj.description,
                "states": sorted(pyatspi.stateToString(s) for s in obj.getState().getStates())})
    for child in obj:
        walk(child, out, depth + 1)


def main():
    pid = int(sys.argv[1])
    out = []
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.get_process_id() == pid:
            walk(app, out)
    print(json.dumps(out))


if __name__ == "__main__":
    main()
