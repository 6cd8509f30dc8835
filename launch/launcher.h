// Starting a program as a detached process in a priority class.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include <sys/types.h>

namespace vlx32 {

// Where a launch failed.
enum class LaunchStage {
  None,     // no failure: the program is running
  Path,     // the path cannot name a file: empty (ENOENT) or holding a NUL byte (EINVAL)
  Flags,    // the creation-flag word names no class and is not 0 (EINVAL)
  Pipe,     // the status pipe could not be made
  Fork,     // a child could not be created (clone), in the starter or the intermediate child
  Exec,     // execve() failed: ENOENT, EACCES, ENOEXEC (no "#!", a document), ...
};

struct LaunchResult {
  pid_t pid = -1;                       // the running program, when ok()
  LaunchStage stage = LaunchStage::None;
  int error = 0;                        // errno of the failed stage
  // When ok(): the class the program runs in, as the program itself read its policy
  // and nice just before exec: the requested one or, where the kernel refused it, the
  // lower one it got (see the steps below and ClassOfScheduling in priority.h);
  // kNoPriorityClass when none was requested.
  std::uint32_t grantedFlags = 0;
  bool ok() const { return stage == LaunchStage::None; }
};

// Starts `path` exactly as given, with argv = {path}, the starter's current directory,
// the starter's environment without XDG_ACTIVATION_TOKEN and DESKTOP_STARTUP_ID (they
// activate the starter's own window), and no search path: a bare or relative name
// resolves against the current directory. Returns once the program has been exec'd
// or has failed to.
//
// The program runs detached: in a session (and so a scheduling autogroup) of its
// own, with only descriptors 0, 1 and 2, an empty signal mask and default signal
// dispositions. It is never waited for and leaves no zombie behind; where it is
// re-parented to the starter (PID 1 of a namespace, a child subreaper), a worker
// thread reaps it, and no other child, when it exits.
//
// Where the user's systemd instance answers on the session bus, the program is first
// moved into a transient scope of its own with the class's weights (see
// scope_client.h) and waits for that before it applies its class and execs; this
// takes at most kScopeBound more. Without a manager, or when it refuses or is late,
// the program starts as it would without one, and nothing tells.
//
// `creationFlags` is a PriorityClass value, or kNoPriorityClass to inherit the
// starter's scheduling. The class is applied in the child before exec, so every
// thread and child of the program inherits it; its settings are the row of
// kPriorityClasses (launch/priority.h). The kernel takes one session group write per
// 100 ms from all processes without CAP_SYS_ADMIN: one it turns away is made by a
// worker thread once the program runs (see WaitForGroupWrites), never by holding
// the caller.
//
// Refused settings (EPERM or EACCES) never stop the launch; the program gets the
// nearest class the kernel allows, as Windows gives High to an unprivileged
// real-time request, and grantedFlags names it:
//   RealTime: SCHED_RR at the soft RLIMIT_RTPRIO when that is 1..9, else as High.
//   High:     nice -10, else the lowest nice RLIMIT_NICE allows (if below 0),
//             else nice 0 (Normal); the group nice takes the same steps.
//   Normal:   nice 0; a starter that runs niced or idle and may not go back keeps
//             what it has.
//   Idle:     SCHED_IDLE (SCHED_BATCH nice 19 in a session group of its own, see
//             ownGroupPolicy), else SCHED_BATCH with nice 19.
LaunchResult LaunchProgram(std::string_view path, std::uint32_t creationFlags);

// LaunchProgram(...).ok(): true exactly when the program is running.
bool StartProgram(std::string_view path, std::uint32_t creationFlags);

// Waits until every session group write that LaunchProgram left to its worker has
// been made or given up (a write gives up after 10 s without progress), for at
// most `bound`. True when none is left. A process that exits soon after a launch
// calls it first, or a burst of Idle starts loses its group nice.
bool WaitForGroupWrites(std::chrono::milliseconds bound = std::chrono::seconds(15));

}  // namespace vlx32
