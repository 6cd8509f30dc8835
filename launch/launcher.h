// Starting a program as a detached process in a priority class.
#pragma once

#include "launch/launch_types.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace vlx32 {

// What became of the program's session group (autogroup) nice.
enum class GroupNiceState {
  Untouched,  // no class named, one whose group nice is 0, or a kernel without autogroups
  Set,        // set to groupNice before the program's first instruction
  Deferred,   // the kernel's rate limit turned it away: the starter writes groupNice
              // once it may; WaitForGroupWrites tells if that was given up
  Unset,      // groupNice cannot be set, the group stays at nice 0: groupError says why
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
  // The rest, too, is what the program got, when ok().
  int nice = 0;  // its nice value just before exec
  GroupNiceState groupState = GroupNiceState::Untouched;
  int groupNice = 0;   // the group nice set, to be set or not set (see groupState)
  int groupError = 0;  // Unset: ENOENT when /proc is not mounted, else the open's or write's errno
  // The systemd scope it runs in ("" for none), and that scope's CPU weight: "idle"
  // (the group's cpu.idle) or CPUWeight, 100 where the class asks for none.
  std::string scope{};
  bool scopeCpuIdle = false;
  int scopeCpuWeight = 0;
  // The manager had not made the scope within the bound: the program started without
  // one, and the starter follows the job on (WaitForLateScopes tells how it ended).
  bool scopeLate = false;
  // A start of a desktop entry (see launch/desktop_start.h): the application's
  // localized Name and the program its Exec line named, as found; "" otherwise.
  std::string application{};
  std::string entryPath{};   // the entry's file (an ID's, as found)
  std::string executable{};
  std::string sandbox{};     // "Flatpak" or "Snap" where its Exec line runs one
  std::string refusal{};     // LaunchStage::Entry: why, in words ("TryExec names foo, which ...")
  bool ok() const { return stage == LaunchStage::None; }
};

// Starts `path` exactly as given, with argv = {path}, the starter's current directory,
// the starter's environment without XDG_ACTIVATION_TOKEN and DESKTOP_STARTUP_ID (they
// activate the starter's own window) but with those of `activation`, and without
// WAYLAND_SOCKET (a descriptor the program does not get), and no search path: a bare or
// relative name resolves against the current directory. Returns once the program has
// been exec'd or has failed to.
//
// The program runs detached: in a session (and so a scheduling autogroup) of its
// own that the intermediate child made and left, so the program is no session leader
// and no terminal it opens without O_NOCTTY becomes its controlling terminal (under
// sudo's pty, one that would end it with SIGHUP when sudo exits); with only
// descriptors 0, 1 and 2, and the signal mask and ignored signals of `activation.inheritedSignals`
// (every other signal at its default; empty sets: the defaults). It is never waited
// for and leaves no zombie behind; where it is
// re-parented to the starter (PID 1 of a namespace, a child subreaper), a worker
// thread reaps it, and no other child, when it exits.
//
// Where the user's systemd instance answers on the session bus, the program is first
// moved into a transient scope of its own with the class's weights (see
// scope_client.h) and waits for that before it applies its class and execs; this
// takes at most kScopeBound more. Without a manager, or when it refuses or is late,
// when the program is not in the scope's group after all, or when the limits
// (RLIMIT_NOFILE, RLIMIT_NPROC) leave no room for the scope's pipes and thread, the
// program starts as it would without one; only VLX32_DEBUG=scope says why, in one
// line on standard error (see ReportNoScope). A manager that is late may still make
// the scope: a worker thread follows the job for up to kLateScopeBound (scopeLate),
// withdraws it then, and stops a scope the program is not in once it holds no
// process, so none stays behind empty.
//
// `creationFlags` is a PriorityClass value, or kNoPriorityClass to inherit the
// starter's scheduling. The class is applied in the child before exec, so every
// thread and child of the program inherits it; its settings are the row of
// kPriorityClasses (launch/priority.h). The kernel takes one session group write per
// 100 ms from all processes without CAP_SYS_ADMIN: one it turns away is made by a
// worker thread once the program runs (see WaitForGroupWrites), never by holding
// the caller. Where no thread can be made, the caller makes it: once at once, and
// then in WaitForGroupWrites. Where the group cannot be reached (no /proc), the
// result says so and the program runs in its group at nice 0.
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
LaunchResult LaunchProgram(std::string_view path, std::uint32_t creationFlags, const Activation& activation = {});

// A start that says more than a path: the arguments, the folder, the scope's name.
struct LaunchCommand {
  std::string file;               // the program file, taken as `path` above (no search path)
  std::vector<std::string> argv;  // its argv, argv[0] included; empty for {file}
  std::string folder;             // the folder it starts in; "" for the starter's current one
  // The scope's name is "app-vlx32-NAME-PID.scope" with NAME this, escaped (a desktop
  // file ID without ".desktop", as the desktops name an application's scope); "" for
  // the file's last path component.
  std::string scopeName;
};

// LaunchProgram above with `command`: the same steps, with its argv, and in its folder
// (opened before the clone, entered by fchdir just before exec: LaunchStage::Folder and
// the errno where either fails; a relative folder is taken from the current one).
LaunchResult LaunchProgramWith(const LaunchCommand& command, std::uint32_t creationFlags,
                               const Activation& activation = {});

// LaunchProgram(...).ok(): true exactly when the program is running.
bool StartProgram(std::string_view path, std::uint32_t creationFlags);

// Waits until every session group write that LaunchProgram deferred has been made
// or given up, for at most `bound`, making them itself where no worker thread could
// be made. Returns the writes given up since the last call, those still left at the
// bound among them (ETIMEDOUT; they are dropped). A process that exits soon after a
// launch calls it first, or a burst of Idle starts loses its group nice.
std::vector<UnsetGroupNice> WaitForGroupWrites(std::chrono::milliseconds bound = kGroupWriteBound +
                                                                                 std::chrono::seconds(1));

// For a process that is about to exit, in place of WaitForGroupWrites: hands every
// session group write still waiting for the kernel's rate limit to a process of its
// own, forked here, and returns at once, so a burst of starts from the command line
// does not each wait its turn. That process (in a session of its own, with only
// `errFd` of this one's descriptors and the groups') makes them as the worker does,
// every 10 ms for at most kGroupWriteBound, says nothing of a program that has
// exited, and writes `lineWhenGivenUp(...)` to `errFd` for a write given up (the
// lines are made here, before the fork). Returns the writes given up before the hand
// over; where no process can be made, waits as WaitForGroupWrites(bound) does.
std::vector<UnsetGroupNice> HandOverGroupWrites(
    int errFd, const std::function<std::string(const UnsetGroupNice&)>& lineWhenGivenUp,
    std::chrono::milliseconds bound = kGroupWriteBound + std::chrono::seconds(1));

// Waits until the manager has finished every scope that LaunchProgram left late
// (scopeLate), for at most `bound`. Returns what became of those finished since the
// last call; a scope still followed at the bound is left out and followed on. A
// process that exits soon after a launch calls it first, or a late scope's end is
// never told and a job left behind may still make a scope.
std::vector<LateScope> WaitForLateScopes(std::chrono::milliseconds bound = kLateScopeBound + std::chrono::seconds(2));

}  // namespace vlx32
