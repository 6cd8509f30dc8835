#include "launch/start_report.h"

#include "core/ascii.h"
#include "core/deadline_io.h"
#include "core/unique_fd.h"
#include "core/visible.h"
#include "launch/report_words.h"

#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vlx32 {
namespace {

// The first folder on the way to `path` that this user may not search, "" if none
// is found (the rights changed in between).
std::string UnsearchableFolder(const std::string& path) {
  if (path[0] != '/' && faccessat(AT_FDCWD, ".", X_OK, AT_EACCESS) != 0 && errno == EACCES) return ".";
  for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    if (faccessat(AT_FDCWD, folder.c_str(), X_OK, AT_EACCESS) != 0 && errno == EACCES) return folder;
  }
  return {};
}

// What a file names to run it with: a "#!" line's interpreter, or an ELF
// program's loader (its PT_INTERP).
struct RunsWith {
  enum class Kind { Nothing, Interpreter, Loader } kind = Kind::Nothing;
  std::string name;  // "" for a loader that could not be read
};

// The loader an ELF file of this machine's byte order names, "" where the headers
// do not say.
template <typename FileHeader, typename ProgramHeader>
std::string ElfLoader(int fd, std::string_view head) {
  FileHeader file;
  if (head.size() < sizeof file) return {};
  std::memcpy(&file, head.data(), sizeof file);
  if (file.e_phentsize != sizeof(ProgramHeader)) return {};
  for (unsigned i = 0; i < file.e_phnum; ++i) {
    ProgramHeader program;
    off_t at = static_cast<off_t>(file.e_phoff + i * sizeof program);
    if (pread(fd, &program, sizeof program, at) != static_cast<ssize_t>(sizeof program)) return {};
    if (program.p_type != PT_INTERP) continue;
    if (program.p_filesz == 0 || program.p_filesz > PATH_MAX) return {};
    std::string name(program.p_filesz, '\0');
    if (pread(fd, name.data(), name.size(), static_cast<off_t>(program.p_offset)) !=
        static_cast<ssize_t>(name.size()))
      return {};
    name.resize(std::strlen(name.c_str()));
    return name;
  }
  return {};
}

// The "#!" line is read as the kernel reads it: after the "#!" and any blanks, up
// to the next blank, tab or line feed within the first 256 bytes.
RunsWith WhatRuns(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat st{};
  // Only a regular file: a FIFO with a writer that never writes would hold the read.
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::array<std::byte, 256> head{};
  io::Transfer got = io::ReadFull(fd.get(), head);
  std::string_view text(reinterpret_cast<const char*>(head.data()), got.bytes);
  if (text.starts_with("#!")) {
    text.remove_prefix(2);
    while (!text.empty() && (text[0] == ' ' || text[0] == '\t')) text.remove_prefix(1);
    return {RunsWith::Kind::Interpreter, std::string(text.substr(0, text.find_first_of(" \t\n")))};
  }
  if (!text.starts_with(ELFMAG) || text.size() <= EI_DATA) return {};
  constexpr int kOurs = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
  std::string loader;
  if (text[EI_DATA] == kOurs && text[EI_CLASS] == ELFCLASS64) {
    loader = ElfLoader<Elf64_Ehdr, Elf64_Phdr>(fd.get(), text);
  } else if (text[EI_DATA] == kOurs && text[EI_CLASS] == ELFCLASS32) {
    loader = ElfLoader<Elf32_Ehdr, Elf32_Phdr>(fd.get(), text);
  }
  return {RunsWith::Kind::Loader, loader};
}

// Why execve refused an existing file, from the file where it tells more than the errno.
Reason ExecFailure(std::string_view program, int error) {
  std::string path(program);
  if (path.empty() || path.find('\0') != std::string::npos) return {.error = error};
  if (error == EACCES && faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0 && errno == EACCES)
    return {.cause = Cause::MayNotRun, .error = error};
  RunsWith runs = WhatRuns(path);
  const bool aboutTheInterpreter = error == ENOENT || error == EACCES || error == ENOEXEC || error == ELOOP ||
                                   error == ENOTDIR || error == EISDIR;
  if (runs.kind == RunsWith::Kind::Interpreter && aboutTheInterpreter)
    return {.cause = Cause::Interpreter, .error = error, .name = std::move(runs.name)};
  if (runs.kind == RunsWith::Kind::Loader && error == ENOENT)
    return {.cause = Cause::MissingLoader, .error = error, .name = std::move(runs.name)};
  return {.error = error};
}

// The words a report is put in: the command line's as written, the window's note in
// the window's language. Each text is whole, so that a language can order it.

std::string ClassName(std::uint32_t flags, const ReportWords& words) {
  // The table's names, as the note and the line say them.
  static constexpr ReportText kNames[] = {
      VLX32_REPORT_TEXT("PriorityClass", "idle"),
      VLX32_REPORT_TEXT("PriorityClass", "normal"),
      VLX32_REPORT_TEXT("PriorityClass", "high"),
      VLX32_REPORT_TEXT("PriorityClass", "real-time"),
  };
  const PriorityClassInfo* info = FindPriorityClass(flags);
  if (!info) return words(VLX32_REPORT_TEXT("PriorityClass", "inherited"));
  for (const ReportText& name : kNames)
    if (info->name == name.source) return words(name);
  return std::string(info->name);
}

// systemd's own value "idle", or the weight's number.
std::string CpuWeightText(bool idle, int weight) { return idle ? std::string("idle") : std::to_string(weight); }

// `text` in double quotes, C escapes and all where Visible gives it so.
std::string InQuotes(std::string_view text) {
  const std::string shown = Visible(text);
  return shown == text ? "\"" + shown + "\"" : shown;
}

// `subject` is what the reason is about: only a bare name could have been meant as
// one on the search path; execvp looks up no name with a slash either.
std::string ReasonText(const Reason& reason, std::string_view subject, const ReportWords& words) {
  const std::string why = words.Error(reason.error);
  std::string text;
  switch (reason.cause) {
    case Cause::Errno: text = why; break;
    case Cause::NoSuchFile:
      if (subject.find('/') != std::string_view::npos)
        text = reason.lookedIn.empty()
                   ? words(VLX32_REPORT_TEXT("StartNote", "no such file"))
                   : words(VLX32_REPORT_TEXT("StartNote", "no such file in %1"), {reason.lookedIn});
      else
        text = reason.lookedIn.empty()
                   ? words(VLX32_REPORT_TEXT("StartNote", "no such file; the search path is not used"))
                   : words(VLX32_REPORT_TEXT("StartNote", "no such file in %1; the search path is not used"),
                           {reason.lookedIn});
      break;
    case Cause::NotOnSearchPath: text = words(VLX32_REPORT_TEXT("StartNote", "not found on the search path")); break;
    case Cause::LinkToNothing:
      text = words(VLX32_REPORT_TEXT("StartNote", "a symbolic link to nothing; no such file"));
      break;
    case Cause::IsFolder: text = words(VLX32_REPORT_TEXT("StartNote", "is a folder")); break;
    case Cause::LinkLoop:
      text = words(VLX32_REPORT_TEXT("StartNote", "the symbolic links on the way form a loop"));
      break;
    case Cause::FolderNotSearchable:
      text = reason.name.empty()
                 ? words(VLX32_REPORT_TEXT("StartNote", "a folder on the way may not be searched"))
                 : words(VLX32_REPORT_TEXT("StartNote", "the folder %1 may not be searched"), {reason.name});
      break;
    case Cause::MayNotRun:
      text = words(VLX32_REPORT_TEXT("StartNote", "%1: this user may not run the file"), {why});
      break;
    case Cause::Interpreter:
      text = reason.name.ends_with('\r')
                 ? words(VLX32_REPORT_TEXT(
                             "StartNote",
                             "interpreter %1: %2 (the \"#!\" line ends in a carriage return, a Windows line end)"),
                         {Visible(reason.name), why})
                 : words(VLX32_REPORT_TEXT("StartNote", "interpreter %1: %2"), {Visible(reason.name), why});
      break;
    case Cause::MissingLoader:
      text = reason.name.empty() ? words(VLX32_REPORT_TEXT("StartNote", "%1: the program's loader is missing"), {why})
                                 : words(VLX32_REPORT_TEXT("StartNote", "%1: the program's loader %2 is missing"),
                                         {why, Visible(reason.name)});
      break;
    case Cause::ProcNotMounted: text = words(VLX32_REPORT_TEXT("StartNote", "/proc is not mounted")); break;
    case Cause::GroupWriteLimit:
      text = words(
          VLX32_REPORT_TEXT("StartNote", "the kernel's limit of one group change per 100 ms kept it waiting for %1 s"),
          {std::to_string(kGroupWriteBound.count())});
      break;
    case Cause::EntryRefused: text = reason.refusal; break;
    case Cause::NoApplicationId:
      text = words(VLX32_REPORT_TEXT("StartNote",
                                     "no such file here, and no application has that ID in the applications folders"));
      break;
    case Cause::ManagerRefused:
      text = words(VLX32_REPORT_TEXT("StartNote", "the manager refused it: %1"), {Visible(reason.name)});
      break;
    case Cause::ScopeJobFailed:
      text = words(VLX32_REPORT_TEXT("StartNote", "the manager's job for it ended %1"), {InQuotes(reason.name)});
      break;
    case Cause::NotMovedIntoScope:
      text = words(VLX32_REPORT_TEXT("StartNote", "the manager did not move it into %1"), {Visible(reason.name)});
      break;
    case Cause::BusTimedOut:
      text = words(VLX32_REPORT_TEXT("StartNote", "the session bus did not answer within %1 ms"),
                   {std::to_string(kScopeBound.count())});
      break;
    case Cause::ManagerTimedOut:
      text = words(VLX32_REPORT_TEXT("StartNote", "the manager did not make it within %1 ms"),
                   {std::to_string((kScopeBound + std::chrono::milliseconds(kLateScopeBound)).count())});
      break;
    case Cause::ManagerCallFailed:
      text = words(VLX32_REPORT_TEXT("StartNote", "the call to the manager failed: %1"), {why});
      break;
  }
  if (!reason.onSearchPath.empty())
    text = words(VLX32_REPORT_TEXT("StartNote", "%1; on it: %2"), {text, reason.onSearchPath});
  return text;
}

// "not started: WHY", with the stage where it says more than the errno, and the
// program that failed to run where it is not the subject.
std::string NotStartedText(const StartAccount& account, const ReportWords& words) {
  std::string why = ReasonText(account.reason, account.file.empty() ? account.subject : account.file, words);
  if (!account.file.empty()) why = Visible(account.file) + ": " + why;
  if (account.stage == LaunchStage::Fork)
    why = words(VLX32_REPORT_TEXT("StartNote", "cannot create a process: %1"), {why});
  if (account.stage == LaunchStage::Pipe)
    why = words(VLX32_REPORT_TEXT("StartNote", "cannot create a pipe: %1"), {why});
  if (account.stage == LaunchStage::Folder)
    why = words(VLX32_REPORT_TEXT("StartNote", "its folder cannot be entered: %1"), {why});
  return words(VLX32_REPORT_TEXT("StartNote", "not started: %1"), {why});
}

// What a sandbox's own scope leaves of the class, "" where nothing is lost: Flatpak
// and Snap move the program out of the scope it started in into one of their own at
// the manager's default weights, while the policy, nice and I/O class go on to the
// sandboxed processes. The scope is "that scope" where the words before named it.
std::string SandboxRemark(const StartAccount& account, bool scopeNamed, const ReportWords& words) {
  if (account.sandbox.empty() || account.scope.empty() || (!account.cpuIdle && account.cpuWeight == 100)) return {};
  const std::string weight = CpuWeightText(account.cpuIdle, account.cpuWeight);
  if (scopeNamed)
    return "; " + words(VLX32_REPORT_TEXT(
                            "StartNote",
                            "%1 moves it out of that scope into one of its own, so its CPU weight %2 does not hold "
                            "there (its policy, nice and I/O class do)"),
                        {account.sandbox, weight});
  return "; " + words(VLX32_REPORT_TEXT(
                          "StartNote",
                          "%1 moves it out of its scope %2 into one of its own, so its CPU weight %3 does not hold "
                          "there (its policy, nice and I/O class do)"),
                      {account.sandbox, account.scope, weight});
}

// Who the words are about: the subject, or an application by its Name and entry.
std::string SubjectText(const StartAccount& account) {
  if (account.application.empty()) return Visible(account.subject);
  return Visible(account.application + " (" + (account.entryPath.empty() ? account.subject : account.entryPath) + ")");
}

// What the command line says after "vlx32: SUBJECT: ", "" for nothing.
std::string CommandLineWords(const StartAccount& account, const ReportWords& words) {
  switch (account.happened) {
    case Happened::NoProgramFile:
      return ReasonText(account.reason, account.subject, words);
    case Happened::SwitchNotUnderstood:
      return words(VLX32_REPORT_TEXT(
          "StartNote", "switch not understood (not /I, /N, /H or /R); the program gets no priority class"));
    case Happened::NoCommand:
      return words(
          VLX32_REPORT_TEXT("StartNote", "no command after --: vlx32 [/I | /N | /H | /R] -- COMMAND [ARGUMENT...]"));
    case Happened::NotStarted:
      return NotStartedText(account, words);
    case Happened::StartedAsAsked: {
      const std::string remark = SandboxRemark(account, false, words);
      return remark.empty() ? std::string()
                            : words(VLX32_REPORT_TEXT("StartNote", "started with %1 priority"),
                                    {ClassName(account.given, words)}) +
                                  remark;
    }
    case Happened::StartedLower: {
      // In a scope its weight, not the nice, sets the program's share against other applications.
      const std::string given = ClassName(account.given, words);
      const std::string asked = ClassName(account.asked, words);
      const std::string nice = std::to_string(account.nice);
      const std::string got =
          account.scope.empty()
              ? words(VLX32_REPORT_TEXT("StartNote", "started with %1 priority at nice %2: no right to %3 priority"),
                      {given, nice, asked})
              : words(
                    VLX32_REPORT_TEXT("StartNote",
                                      "started at nice %1 in its scope %2 with CPU weight %3: no right to %4 priority"),
                    {nice, account.scope, CpuWeightText(account.cpuIdle, account.cpuWeight), asked});
      return got + SandboxRemark(account, !account.scope.empty(), words);
    }
    case Happened::GroupNiceUnset:
      return words(VLX32_REPORT_TEXT("StartNote", "its session group stays at nice 0, not %1: %2"),
                   {std::to_string(account.nice), ReasonText(account.reason, account.subject, words)});
    case Happened::ScopeLate:
      if (account.scope.empty()) return {};
      return words(
          VLX32_REPORT_TEXT("StartNote",
                            "in its scope %1 with CPU weight %2 only after it had started: the manager took longer "
                            "than %3 ms"),
          {account.scope, CpuWeightText(account.cpuIdle, account.cpuWeight), std::to_string(kScopeBound.count())});
    case Happened::NoScope:
      return words(VLX32_REPORT_TEXT("StartNote", "runs without a scope of its own: %1"),
                   {ReasonText(account.reason, account.subject, words)});
  }
  return {};
}

// Where a command was evidently meant, the line ends with the command form that takes
// it: the command line's alone, as the window starts no command.
std::string CommandFormWords(const StartAccount& account) {
  if (account.commandForm.empty()) return {};
  switch (account.happened) {
    case Happened::NoProgramFile: return " (" + account.commandForm + " starts it from there)";
    case Happened::SwitchNotUnderstood: return " (" + account.commandForm + " passes the arguments on)";
    default: return {};
  }
}

}  // namespace

int ProgramFileError(std::string_view name) {
  std::string path(name);
  if (path.empty()) return ENOENT;
  if (path.find('\0') != std::string::npos) return EINVAL;
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? EISDIR : 0;
}

StartAccount NoProgramFileAccount(std::string_view program, int error) {
  StartAccount account{.happened = Happened::NoProgramFile, .subject = std::string(program)};
  Reason& reason = account.reason;
  reason.error = error;
  switch (error) {
    case ENOENT: {
      struct stat st{};
      const bool link = !program.empty() && lstat(account.subject.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
      reason.cause = link ? Cause::LinkToNothing : Cause::NoSuchFile;
      break;
    }
    case EISDIR: reason.cause = Cause::IsFolder; break;
    case ELOOP: reason.cause = Cause::LinkLoop; break;
    case EACCES:
      reason.cause = Cause::FolderNotSearchable;
      reason.name = UnsearchableFolder(account.subject);
      break;
    default: break;
  }
  return account;
}

StartAccount NoApplicationIdAccount(std::string_view id) {
  return {.happened = Happened::NoProgramFile, .subject = std::string(id),
          .reason = {.cause = Cause::NoApplicationId, .error = ENOENT}};
}

std::optional<StartAccount> SwitchAccount(std::span<const std::string> parameters) {
  if (parameters.size() < 2 || FindPriorityClassBySwitch(AsciiUpperCase(parameters[1]))) return std::nullopt;
  return StartAccount{.happened = Happened::SwitchNotUnderstood, .subject = parameters[1]};
}

StartAccount LaunchAccount(std::string_view program, std::uint32_t asked, const LaunchResult& result) {
  StartAccount account = NamedAfter({.subject = std::string(program), .asked = asked}, result);
  if (!result.ok()) {
    account.happened = Happened::NotStarted;
    account.stage = result.stage;
    // What failed to run is an application's program, looked at in its place.
    const std::string_view file = result.executable.empty() ? program : std::string_view(result.executable);
    if (result.stage == LaunchStage::Exec && file != program) account.file = std::string(file);
    switch (result.stage) {
      case LaunchStage::Exec: account.reason = ExecFailure(file, result.error); break;
      case LaunchStage::Entry:
        account.reason = {.cause = Cause::EntryRefused, .error = result.error, .refusal = result.refusal};
        break;
      default: account.reason = {.error = result.error}; break;
    }
    return account;
  }
  // The launcher lowers a class only where the kernel refused the one asked for.
  account.happened = asked == kNoPriorityClass || result.grantedFlags == asked ? Happened::StartedAsAsked
                                                                               : Happened::StartedLower;
  account.given = result.grantedFlags;
  account.nice = result.nice;
  account.scope = result.scope;
  account.cpuIdle = result.scopeCpuIdle;
  account.cpuWeight = result.scopeCpuWeight;
  account.sandbox = result.sandbox;
  return account;
}

StartAccount NamedAfter(StartAccount account, const LaunchResult& started) {
  account.application = started.application;
  account.entryPath = started.entryPath;
  return account;
}

StartAccount GroupNiceAccount(std::string_view program, int nice, int error) {
  const Cause cause = error == ENOENT ? Cause::ProcNotMounted : error == ETIMEDOUT ? Cause::GroupWriteLimit : Cause::Errno;
  return {.happened = Happened::GroupNiceUnset, .subject = std::string(program), .reason = {.cause = cause, .error = error},
          .nice = nice};
}

StartAccount LateScopeAccount(std::string_view program, const LateScope& late) {
  return {.happened = Happened::ScopeLate, .subject = std::string(program), .scope = late.unit,
          .cpuIdle = late.cpuIdle, .cpuWeight = late.cpuWeight};
}

std::string CommandLineLine(const StartAccount& account) {
  const ReportWords asWritten;
  const std::string words = CommandLineWords(account, asWritten);
  if (words.empty()) return {};
  if (account.happened == Happened::NoCommand) return "vlx32: " + words + "\n";
  return "vlx32: " + SubjectText(account) + ": " + words + CommandFormWords(account) + "\n";
}

StartNote WindowNote(const StartAccount& account, const ReportWords& words) {
  switch (account.happened) {
    case Happened::StartedAsAsked:
    case Happened::StartedLower: {
      // The window's own path field names the entry: an application is said by its Name.
      const std::string given = ClassName(account.given, words);
      const bool lowered = account.happened == Happened::StartedLower;
      std::string text;
      if (account.application.empty()) {
        text = lowered ? words(VLX32_REPORT_TEXT("StartNote", "Started with %1 priority: no right to %2 priority"),
                               {given, ClassName(account.asked, words)})
               : account.scope.empty()
                   ? words(VLX32_REPORT_TEXT("StartNote", "Started with %1 priority"), {given})
                   : words(VLX32_REPORT_TEXT("StartNote", "Started with %1 priority, in its scope %2"),
                           {given, account.scope});
      } else {
        const std::string who = Visible(account.application);
        text = lowered ? words(VLX32_REPORT_TEXT("StartNote", "Started %1 with %2 priority: no right to %3 priority"),
                               {who, given, ClassName(account.asked, words)})
               : account.scope.empty()
                   ? words(VLX32_REPORT_TEXT("StartNote", "Started %1 with %2 priority"), {who, given})
                   : words(VLX32_REPORT_TEXT("StartNote", "Started %1 with %2 priority, in its scope %3"),
                           {who, given, account.scope});
      }
      return {text + SandboxRemark(account, !lowered, words), false};
    }
    case Happened::NoProgramFile:
      return {SubjectText(account) + ": " +
                  words(VLX32_REPORT_TEXT("StartNote", "not started: %1"),
                        {ReasonText(account.reason, account.subject, words)}),
              true};
    case Happened::NotStarted:
      return {SubjectText(account) + ": " + NotStartedText(account, words), true};
    case Happened::NoCommand:
      return {CommandLineWords(account, words), true};
    case Happened::SwitchNotUnderstood:
    case Happened::GroupNiceUnset:
    case Happened::ScopeLate:
    case Happened::NoScope:
      break;
  }
  const std::string text = CommandLineWords(account, words);
  return {text.empty() ? std::string() : SubjectText(account) + ": " + text, false};
}

}  // namespace vlx32
