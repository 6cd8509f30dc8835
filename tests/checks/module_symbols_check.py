#!/usr/bin/python3
"""What the window module holds, read from the built file with nm.

  module_symbols_check.py NM exports MODULE ENTRY...
    Fails unless the module's dynamic symbol table defines exactly the ENTRY names:
    the module exports its entries and nothing else.
  module_symbols_check.py NM defines-none-of MODULE ARCHIVE...
    Fails when the module defines, at any binding, a symbol that an object of one of
    the ARCHIVEs defines strongly: the module links none of their code (the launcher,
    the scope client, the command line, the front). Weak symbols are left out: inline
    functions and templates that both sides instantiate are no code of the archives'.
    A module without a symbol table (stripped) fails: nothing could be read.
"""

import subprocess
import sys

# nm's letters for a strong definition: code, data, read-only data, bss, small data,
# an indirect function.
STRONG = set("TDRBGSi")


def run_nm(nm, *arguments):
    out = subprocess.run([nm, *arguments], capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit(f"{nm} {' '.join(arguments)}: {out.stderr.strip()}")
    return out.stdout


def symbols(text, kinds=None):
    """Name -> nm's letter, for the defined symbols of nm's output."""
    found = {}
    for line in text.splitlines():
        parts = line.split()
        if len(parts) != 3:
            continue  # an archive member's heading, or an undefined symbol
        _, kind, name = parts
        if kinds is None or kind in kinds:
            found[name] = kind
    return found


def demangled(names):
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True)
    return out.stdout.splitlines() if out.returncode == 0 else list(names)


def exports(nm, module, entries):
    exported = set(symbols(run_nm(nm, "-D", "--defined-only", module)))
    wrong = []
    extra = sorted(exported - set(entries))
    if extra:
        wrong.append(f"{module} exports {len(extra)} symbol(s) beside its entries: " + ", ".join(demangled(extra)))
    missing = sorted(set(entries) - exported)
    if missing:
        wrong.append(f"{module} does not export its entries {', '.join(missing)}")
    return wrong


def defines_none_of(nm, module, archives):
    inside = run_nm(nm, "--defined-only", module)
    if not inside.strip():
        return [f"{module} has no symbol table (stripped?): what it defines cannot be read"]
    defined = set(symbols(inside))
    wrong = []
    for archive in archives:
        theirs = symbols(run_nm(nm, "-g", "--defined-only", archive), STRONG)
        both = sorted(defined & set(theirs))
        if both:
            wrong.append(f"{module} defines {len(both)} symbol(s) of {archive}: " + ", ".join(demangled(both)))
    return wrong


def main(argv):
    if len(argv) < 5 or argv[2] not in ("exports", "defines-none-of"):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    nm, mode, module, rest = argv[1], argv[2], argv[3], argv[4:]
    wrong = exports(nm, module, rest) if mode == "exports" else defines_none_of(nm, module, rest)
    print("\n".join(wrong) if wrong else "ok")
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
