#include "launch/command_form.h"

#include "core/report.h"
#include "launch/after_start.h"
#include "launch/child_syscalls_only.h"
#include "launch/command_line.h"
#include "launch/command_words.h"
#include "launch/desktop_start.h"
#include "launch/priority.h"
#include "launch/scope_client.h"
#include "launch/start_report.h"

#include <cerrno>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>

namespace vlx32 {
namespace {

using Clock = std::chrono::steady_clock;

struct SelfScope {
  ScopeOutcome outcome;
  bool followed = false;  // the manager was late, and waited for until kLateScopeBound
};

// Where no manager of this user's can be asked (none set, sudo's other user, a
// sandbox's bus, a bus without systemd on it), the command runs as it would on a
// desktop without systemd, and nothing is said, as for the other forms.
bool ManagerWasThere(const ScopeOutcome& outcome) {
  switch (outcome.stage) {
    case ScopeStage::Address:
    case ScopeStage::Rights:
    case ScopeStage::PidNamespace:
    case ScopeStage::NoBus: return false;
    case ScopeStage::Refused:
      return outcome.errorName != "org.freedesktop.DBus.Error.ServiceUnknown" &&
             outcome.errorName != "org.freedesktop.DBus.Error.NameHasNoOwner";
    default: return true;
  }
}

StartAccount NoScopeAccount(std::string_view name, const SelfScope& scope) {
  const ScopeOutcome& outcome = scope.outcome;
  Reason why{.cause = Cause::ManagerCallFailed, .error = outcome.error};
  switch (outcome.stage) {
    case ScopeStage::Refused: why = {.cause = Cause::ManagerRefused, .name = outcome.errorName}; break;
    case ScopeStage::Job: why = {.cause = Cause::ScopeJobFailed, .name = outcome.errorName}; break;
    case ScopeStage::NotInScope: why = {.cause = Cause::NotMovedIntoScope, .name = outcome.unit}; break;
    case ScopeStage::TimedOut: why = {.cause = scope.followed ? Cause::ManagerTimedOut : Cause::BusTimedOut}; break;
    default: break;
  }
  return {.happened = Happened::NoScope, .subject = std::string(name), .reason = std::move(why)};
}

// vlx32's own process moved into a scope of its own, as the launcher's program is
// before its exec. A late manager is followed here, before the exec, until
// kLateScopeBound: after it nothing could withdraw the job, and a scope made later
// would take whatever process has the pid by then.
SelfScope MoveSelfIntoScope(std::string_view name, const PriorityClassInfo* info) {
  const auto deadline = Clock::now() + kScopeBound;
  UserBus bus = UserBus::Open(deadline);
  SelfScope scope;
  if (!bus.connected()) {
    scope.outcome.stage = bus.stage();
    scope.outcome.error = bus.error();
    scope.outcome.errorName = bus.why();
    return scope;
  }
  std::unique_ptr<ScopeFollower> follower;
  const pid_t self = getpid();
  scope.outcome = bus.MoveIntoScope(self, name, info, deadline, &follower);
  if (!follower) return scope;
  scope.followed = follower->late();
  after_start::FollowScope(std::move(follower), ScopeCpuWeight(info));
  for (const LateScope& got : after_start::WaitForLateScopes(kLateScopeBound + std::chrono::seconds(2))) {
    if (!scope.followed || got.pid != self || got.unit.empty()) continue;
    scope.outcome = {};
    scope.outcome.unit = got.unit;
    scope.outcome.cpuIdle = got.cpuIdle;
  }
  return scope;
}

}  // namespace

std::optional<CommandForm> CommandFormOf(std::span<const char* const> argv) {
  auto is = [&](std::size_t i, std::string_view text) { return i < argv.size() && argv[i] && argv[i] == text; };
  std::size_t first = 0;
  std::uint32_t flags = CreationFlag(PriorityClass::Idle);
  if (is(1, "--")) {
    first = 2;
  } else if (argv.size() > 2 && argv[1] && is(2, "--") && SwitchFlags(argv[1]) != kNoPriorityClass) {
    flags = SwitchFlags(argv[1]);
    first = 3;
  } else {
    return std::nullopt;
  }
  CommandForm form{flags, {}};
  for (std::size_t i = first; i < argv.size() && argv[i]; ++i) form.command.emplace_back(argv[i]);
  return form;
}

ExecTarget CommandTarget(std::span<const std::string> command, const char* searchPath) {
  if (command.empty()) return {.file = {}, .argv = {}, .error = ENOENT};
  if (NamesDesktopEntry(command[0])) {
    const std::vector<std::string> folders = ApplicationFolders();
    const std::vector<std::string> files(command.begin() + 1, command.end());
    const DesktopStart start = PrepareDesktopCommand(command[0], files, searchPath, folders);
    ExecTarget target{.file = {}, .argv = {}, .error = start.error};
    target.application = start.name;
    target.entryPath = start.entryPath;
    target.scopeName = start.applicationId;
    target.sandbox = start.sandbox;
    if (!start.ok()) {
      target.refusal = start.refusal;
    } else if (start.commands.size() > 1) {
      target.error = EINVAL;
      target.refusal = "its Exec line takes one file at a time (%f or %u), and the command form starts one program: "
                       "give one file";
    } else {
      target.file = start.commands.front().file;
      target.argv = start.commands.front().argv;
      target.folder = start.commands.front().folder;
    }
    return target;
  }
  FoundCommand found = FindCommand(command[0], searchPath);
  return {.file = found.file, .argv = std::vector<std::string>(command.begin(), command.end()), .error = found.error};
}

int RunCommandForm(const CommandForm& form, const char* searchPath, const InheritedSignals& callerSignals, int err) {
  if (form.command.empty()) {
    Report(CommandLineLine({.happened = Happened::NoCommand}), err);
    return kExitFailure;
  }
  // Closed ones are given /dev/null while vlx32 works (a line for standard error
  // must not go into the bus's socket), and closed again for the command.
  bool closed[3];
  for (int fd = 0; fd < 3; ++fd) closed[fd] = fcntl(fd, F_GETFD) < 0 && errno == EBADF;
  OpenClosedStandardDescriptors();

  const std::string& name = form.command[0];
  const ExecTarget target = CommandTarget(form.command, searchPath);
  // An application is named as the other forms name it.
  auto named = [&](LaunchResult result) {
    result.application = target.application;
    result.entryPath = target.entryPath;
    result.sandbox = target.sandbox;
    result.executable = target.file;
    return result;
  };
  if (!target.refusal.empty()) {
    LaunchResult refused = named({.stage = LaunchStage::Entry, .error = target.error});
    refused.refusal = target.refusal;
    Report(StartReport(name, form.flags, refused), err);
    return StartStatus(refused);
  }
  if (target.error == ENOENT) {
    const StartAccount notFound{.happened = Happened::NoProgramFile, .subject = name,
                                .reason = {.cause = Cause::NotOnSearchPath, .error = ENOENT}};
    Report(CommandLineLine(notFound), err);
    return kExitNotFound;
  }
  if (target.error != 0) {  // found only where it may not be run
    const int fileError = ProgramFileError(target.file);
    LaunchResult refused{.stage = LaunchStage::Exec, .error = target.error};
    Report(fileError != 0 ? ProgramFileReport(target.file, fileError)
                          : StartReport(target.file, form.flags, refused),
           err);
    return kExitCannotRun;
  }
  if (const int fileError = ProgramFileError(target.file); fileError != 0) {
    Report(ProgramFileReport(target.file, fileError), err);
    return ProgramFileStatus(fileError);
  }

  const PriorityClassInfo* info = FindPriorityClass(form.flags);
  if (!info) return kExitFailure;
  const SelfScope self = MoveSelfIntoScope(target.scopeName.empty() ? name : target.scopeName, info);
  const ScopeOutcome& scope = self.outcome;
  if (!scope.ok() && ScopeDebugWanted()) ReportNoScope(name, scope);
  // In its scope or in the group it shares with the terminal: never a group of its own.
  const child::AppliedClass got = child::ApplyClass(*info, false);
  LaunchResult result = named({.pid = getpid(), .grantedFlags = got.grantedFlags, .nice = got.nice});
  if (scope.ok()) {
    result.scope = scope.unit;
    result.scopeCpuIdle = scope.cpuIdle;
    result.scopeCpuWeight = scope.cpuIdle ? 0 : ScopeCpuWeight(info);
  }
  Report(StartReport(name, form.flags, result), err);
  if (!scope.ok() && ManagerWasThere(scope)) Report(CommandLineLine(NoScopeAccount(name, self)), err);

  if (!target.folder.empty() && chdir(target.folder.c_str()) != 0) {
    const LaunchResult failed = named({.stage = LaunchStage::Folder, .error = errno});
    Report(StartReport(name, form.flags, failed), err);
    return StartStatus(failed);
  }
  std::vector<char*> argv;
  for (const std::string& word : target.argv) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  for (int fd = 0; fd < 3; ++fd)
    if (closed[fd]) close(fd);
  // Whatever the bus's library or vlx32 did to them meanwhile.
  child::SetDispositions(callerSignals);
  child::SetMask(callerSignals);
  // execvp takes a file with a slash as named, and runs one without a "#!" line
  // with /bin/sh, as nice and env do.
  execvp(target.file.c_str(), argv.data());
  const LaunchResult failed = named({.stage = LaunchStage::Exec, .error = errno});
  Report(StartReport(target.application.empty() ? target.file : name, form.flags, failed), err);
  return StartStatus(failed);
}

}  // namespace vlx32
