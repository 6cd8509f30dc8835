#!/usr/bin/python3
"""Fails when an object file calls anything but the listed async-signal-safe calls.

The launcher's children run between clone and exec on the starter's memory, where
another thread may hold the allocator's or stdio's lock: one call that allocates or
locks can hang the child for ever.
    child_symbols_check.py OBJECT...
    child_symbols_check.py --listing FILE...   (what `nm --undefined-only --format=posix` printed)
"""

import re
import subprocess
import sys

# Async-signal-safe (POSIX) or a thin wrapper of one system call in glibc.
ALLOWED = {
    "_exit", "clone", "close", "close_range", "execve", "fchdir", "fcntl", "fcntl64", "getpriority",
    "getpid", "getrlimit", "getrlimit64", "open", "open64", "read", "sched_getscheduler", "sched_setscheduler",
    "sendmsg", "setpriority", "setsid", "sigaction", "sigaddset", "sigemptyset", "sigismember", "sigprocmask",
    "syscall", "write",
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
# What each Debian architecture's compiler names beside the code, as its gcc builds the
# child with dpkg-buildflags at -O0 to -O3 and -Os (tests/checks/cross_child_symbols.sh):
# the stack protector's canary where it is a global (arm64, armel, armhf, mips64el,
# mipsel, riscv64) and i386's local entry to its exit; the base of ppc64el's table of
# contents and mipsel's global pointer (linker symbols, data); ARM's unwinding
# personalities, named by the unwind tables and run only when an exception unwinds;
# ARM's integer division (libgcc, the 32-bit ones have no divide instruction to count
# on) and ppc64el's register saves and restores at -Os, which touch only registers
# and the stack.
ALLOWED |= {"__stack_chk_guard", "__stack_chk_fail_local", ".TOC.", "_gp_disp",
            "__aeabi_unwind_cpp_pr0", "__aeabi_unwind_cpp_pr1",
            "__aeabi_idiv", "__aeabi_uidiv", "__aeabi_idivmod", "__aeabi_uidivmod"}
REGISTER_SAVES = re.compile(r"_(save|rest)(gpr[01]|fpr)_[0-9]+")


def undefined_symbols(path, listing):
    if listing:
        with open(path) as f:
            out = f.read()
    else:
        out = subprocess.run(["nm", "--undefined-only", "--format=posix", path],
                             capture_output=True, text=True, check=True).stdout
    return {line.split()[0] for line in out.splitlines() if line.strip()}


def allowed(symbol):
    return symbol in ALLOWED or symbol.startswith(ALLOWED_PREFIXES) or REGISTER_SAVES.fullmatch(symbol)


def main(args):
    listing = args[:1] == ["--listing"]
    paths = args[1:] if listing else args
    if not paths:
        print("usage: child_symbols_check.py [--listing] OBJECT...", file=sys.stderr)
        return 2
    forbidden = set()
    for path in paths:
        forbidden |= {symbol for symbol in undefined_symbols(path, listing) if not allowed(symbol)}
    if forbidden:
        print("not async-signal-safe: " + " ".join(sorted(forbidden)))
        return 1
    print("ok: " + " ".join(paths))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
