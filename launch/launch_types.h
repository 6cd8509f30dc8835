// The words of a launch that the launcher's own parts (its children, the worker after
// the start) share with its callers, the windows among them: the bottom of launch/'s
// headers, with no code behind them.
#pragma once

#include <chrono>
#include <csignal>
#include <string>

#include <sys/types.h>

namespace vlx32 {

// The signal state a start hands its program: the signals it ignores and the ones it
// has blocked. Value-initialized, both sets are empty: every signal at its default, as
// the desktop's launchers start a program.
struct InheritedSignals {
  sigset_t ignored;  // SIG_IGN; every other signal starts at SIG_DFL
  sigset_t blocked;
};

// What the one who asked for a start hands the program beside the command. The desktop's
// token made for this one start (the click that asked for it) lets the program's first
// window come to the front, as when the desktop starts it; empty where there is none (an
// empty one is not passed on). A caller on the command line hands on the signals it had
// vlx32 ignore or block, as nice and env do; a button gives the defaults.
struct Activation {
  std::string xdgActivationToken;  // Wayland (xdg-activation): XDG_ACTIVATION_TOKEN
  std::string desktopStartupId;    // X11 startup notification: DESKTOP_STARTUP_ID
  InheritedSignals inheritedSignals{};
};

// Where a launch failed.
enum class LaunchStage {
  None,     // no failure: the program is running
  Path,     // the path cannot name a file: empty (ENOENT) or holding a NUL byte (EINVAL)
  Flags,    // the creation-flag word names no class and is not 0 (EINVAL)
  Pipe,     // the status pipe could not be made
  Fork,     // a child could not be created (clone), in the starter or the intermediate child
  Exec,     // execve() failed: ENOENT, EACCES, ENOEXEC (no "#!", a document), ...
  Folder,   // the working folder asked for cannot be entered: open()'s or fchdir()'s errno
  Entry,    // a desktop entry that cannot be started: the refusal says why (ENOENT: what it
            // names is missing; EINVAL: a malformed Exec line; EOPNOTSUPP: nothing to run)
};

// How long a deferred group write waits for the kernel's rate limit at most: the
// kernel takes 600 writes in that time. Each refusal proves that another write went
// through in the last 100 ms, so a queue of parallel starts always moves; only a
// writer that holds the limit for good makes a write wait this long.
inline constexpr std::chrono::seconds kGroupWriteBound{60};

// A group write left to the starter that was given up: the group stays at nice 0.
struct UnsetGroupNice {
  pid_t pid;
  int nice;   // the value it was to get
  int error;  // ETIMEDOUT: the rate limit held it past kGroupWriteBound or the wait's
              // bound; else the write's errno (a program that has exited is left out)
};

// The longest a launch waits for the user's manager for its scope (scope_client.h),
// every step together: connecting, the call and its retries, and the job that moves
// the program. The starter's thread waits (in the window, the window's thread), so
// it is well under a second; a manager answers in a few milliseconds. When it
// passes, the program starts as it would without systemd.
inline constexpr std::chrono::milliseconds kScopeBound{250};

// How long a scope the manager had not made within the start's bound (kScopeBound)
// is still followed: then its job is withdrawn, so no scope comes after.
inline constexpr std::chrono::seconds kLateScopeBound{5};

// What became of such a scope, once the manager had finished with it.
struct LateScope {
  pid_t pid;
  std::string unit;  // the scope the program is in now; "" when it got none after all
  bool cpuIdle;      // its CPU weight: "idle", or cpuWeight
  int cpuWeight;
};

}  // namespace vlx32
