// What the launcher's children run between clone and exec. They share the starter's
// memory and may hold none of its locks, so this file makes raw system calls only:
// no allocation, no locks, no stdio, no C++ library calls that may do either.
#pragma once

#include "launch/launch_types.h"
#include "launch/priority.h"
#include "launch/session_group.h"

#include <cstdint>

#include <sys/types.h>

namespace vlx32::child {

// Records sent up the status pipe; each is far below PIPE_BUF, so writes are atomic.
// The program's own records (Granted, GroupPending) come before its intermediate
// child's Pid: the intermediate is suspended until the program has exec'd.
struct StatusRecord {
  enum Kind : std::int32_t {
    Pid = 1,           // value: the program's pid
    Failure = 2,       // stage and value: the failed LaunchStage and its errno
    Granted = 3,       // value: the creation flag of the class the program got
    GroupPending = 4,  // value: the group nice the kernel's rate limit deferred; with the
                       // program's /proc/self/autogroup, open for writing, and its
                       // pidfd where the kernel has them (SCM_RIGHTS)
    GroupSet = 5,      // value: the group nice set
    GroupUnset = 6,    // stage: the group nice that cannot be set; value: errno (ENOENT: no /proc)
    Nice = 7,          // value: the program's nice just before exec
  } kind;
  std::int32_t stage;
  std::int32_t value;
};

// What both children need, built before the first clone.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const InheritedSignals* inheritedSignals;  // the dispositions and mask the program starts with
  const PriorityClassInfo* info;
  int folderFd;  // the folder to start in (fchdir), or -1 for the starter's
  // What the starter found of the new session's scheduling group: where it weighs,
  // the class's ownGroup settings and its group nice; where no /proc tells (Unknown),
  // the group nice's write, which then finds none and says so. A program moved into
  // a scope takes it as Ignored.
  SessionGroup sessionGroup;
  int statusFd;  // a SOCK_SEQPACKET socket: GroupPending carries the group's descriptor
  char* programStack;  // top of the program's stack until it execs
  // When the starter moves the program into a scope first (else all -1): the
  // program writes its pid (a pid_t) to pidFd, then waits on releaseFd for a byte
  // or end of file before it applies its class and execs. The intermediate child
  // closes releaseWriteFd, so the program sees end of file if the starter dies.
  int pidFd;
  int releaseFd;
  int releaseWriteFd;
};

// The byte that releases the program: whether the manager moved it into its scope.
inline constexpr char kReleased = 1;
inline constexpr char kReleasedIntoScope = 2;

// What ApplyClass gave: the creation flag of the class the calling thread is in now
// (the one asked for, or the lower one the kernel allowed) and its nice value.
struct AppliedClass {
  std::uint32_t grantedFlags;
  int nice;
};

// Puts the calling thread into `info`'s class, as the program gets it before exec:
// the CPU policy and nice (the ownGroup ones where `ownSessionGroup`), with the
// steps down that launcher.h lists where the kernel refuses, and the I/O class.
// The session group's nice is not touched. Raw system calls only, as below.
AppliedClass ApplyClass(const PriorityClassInfo& info, bool ownSessionGroup);

// The signal state of the calling process now: the signals whose disposition is
// SIG_IGN, and the calling thread's mask. Raw system calls only, as below.
InheritedSignals CurrentSignals();

// SIG_IGN for the signals `state` ignores, SIG_DFL for every other one: a handler
// or an ignored signal of the starter's own never reaches the program.
void SetDispositions(const InheritedSignals& state);

// The calling thread's mask becomes `state.blocked`.
void SetMask(const InheritedSignals& state);

// The intermediate child: makes a new session (setsid), starts the program in it
// (the dispositions of plan.inheritedSignals, the wait for release, the class of
// plan.info, descriptors >= 3 close-on-exec, that mask, execve) and exits once it has exec'd,
// so the program is re-parented, belongs to a session it does not lead, and the
// starter has only this short-lived child to reap. Reports as StatusRecords on plan.statusFd: the class
// and nice the program got and what became of its group nice (when plan.info names
// a class), then its pid, or the failed stage and errno.
int StartDetached(void* plan);

// clone() sharing the caller's memory, suspending the caller until the child has
// exec'd or exited (CLONE_VM | CLONE_VFORK, as posix_spawn does).
pid_t SpawnSharingMemory(int (*child)(void*), char* stackTop, void* arg);

}  // namespace vlx32::child
