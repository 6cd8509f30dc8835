#!/usr/bin/python3
"""Fails when an object file calls anything but the listed async-signal-safe calls.

The launcher's children run between clone and exec on the starter's memory, where
another thread may hold the allocator's or stdio's lock: one call that allocates or
locks can hang the child for ever. Usage: child_symbols_check.py OBJECT...
"""

import subprocess
import sys

# Async-signal-safe (POSIX) or a thin wrapper of one system call in glibc.
ALLOWED = {
    "_exit", "clone", "close", "close_range", "execve", "fchdir", "fcntl", "fcntl64", "getpriority",
    "getpid", "getrlimit", "getrlimit64", "open", "open64", "read", "sched_getscheduler", "sched_setscheduler",
    "setpriority", "setsid", "sigaction", "sigaddset", "sigemptyset", "sigismember", "sigprocmask", "syscall",
    "write",
    "__errno_location",
    # What the compiler itself may emit: block copies, and the stack protector's exit.
    "memcpy", "memmove", "memset", "__stack_chk_fail",
}
# Instrumentation of the sanitized and fuzz builds: their runtime keeps it to raw
# calls. Clang's function-type check also names, as data, the C++ runtime's type
# information for function types.
ALLOWED_PREFIXES = ("__asan_", "__ubsan_", "__sanitizer_", "__sancov_", "__start___sancov", "__stop___sancov")
ALLOWED |= {"_ZTVN10__cxxabiv120__function_type_infoE"}
# Position-independent code names the linker's table of addresses: data, not a call.
ALLOWED |= {"_GLOBAL_OFFSET_TABLE_"}


def undefined_symbols(path):
    out = subprocess.run(["nm", "--undefined-only", "--format=posix", path],
                         capture_output=True, text=True, check=True).stdout
    return {line.split()[0] for line in out.splitlines() if line.strip()}


def main(paths):
    if not paths:
        print("usage: child_symbols_check.py OBJECT...", file=sys.stderr)
        return 2
    forbidden = set()
    for path in paths:
        forbidden |= {symbol for symbol in undefined_symbols(path)
                      if symbol not in ALLOWED and not symbol.startswith(ALLOWED_PREFIXES)}
    if forbidden:
        print("not async-signal-safe: " + " ".join(sorted(forbidden)))
        return 1
    print("ok: " + " ".join(paths))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
