#include "launch/command_line.h"

#include "core/ascii.h"
#include "core/deadline_io.h"
#include "core/unique_fd.h"
#include "core/visible.h"
#include "launch/desktop_start.h"
#include "launch/command_words.h"
#include "launch/priority.h"
#include "launch/scope_client.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <ctime>

#include <elf.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>

namespace vlx32 {

std::vector<std::string> CommandLineParameters(std::span<const char* const> argv) {
  std::vector<std::string> parameters;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] && *argv[i]) parameters.emplace_back(argv[i]);
  }
  return parameters;
}

std::uint32_t SwitchFlags(std::string_view cliSwitch) {
  const PriorityClassInfo* info = FindPriorityClassBySwitch(AsciiUpperCase(cliSwitch));
  return info ? CreationFlag(info->cls) : kNoPriorityClass;
}

int ProgramFileError(std::string_view name) {
  std::string path(name);
  if (path.empty()) return ENOENT;
  if (path.find('\0') != std::string::npos) return EINVAL;
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? EISDIR : 0;
}

Request RequestOf(std::span<const std::string> parameters) {
  if (parameters.empty()) return Request::Program;
  Request asked = parameters[0] == "-h" || parameters[0] == "--help"      ? Request::Help
                  : parameters[0] == "-V" || parameters[0] == "--version" ? Request::Version
                                                                          : Request::Program;
  // The file system is asked only about a request's name: the start looks up any
  // other first parameter itself.
  return asked != Request::Program && NamesExistingFile(parameters[0]) ? Request::Program : asked;
}

std::string_view UsageText() {
  return "Usage: vlx32 [PROGRAM [/I | /N | /H | /R]]\n"
         "  or:  vlx32 [/I | /N | /H | /R] -- COMMAND [ARGUMENT...]\n"
         "Starts PROGRAM in a CPU priority class: /I idle (the default), /N normal,\n"
         "/H high, /R real-time, and closes its window 2 to 3 seconds later. Any other\n"
         "switch is reported and names no class: PROGRAM keeps the one vlx32 runs in.\n"
         "PROGRAM is taken as named, without arguments: the search path is not used,\n"
         "and a bare name is looked for in the current folder. Without PROGRAM, or\n"
         "when it names no file (a folder, nothing), vlx32 opens its window and\n"
         "stays open; the exit status then comes when the window is closed.\n"
         "A desktop entry (an application's .desktop file, or its ID such as\n"
         "org.gimp.GIMP.desktop) as PROGRAM or COMMAND starts the application it\n"
         "describes, with COMMAND's arguments as its files.\n"
         "\n"
         "With --, as nice and chrt do, vlx32 takes the class (and a systemd scope of\n"
         "its own where the user's manager answers) and becomes COMMAND, found on the\n"
         "search path when it has no slash, with its arguments exactly as given. No\n"
         "window: COMMAND keeps the terminal, and its exit status is vlx32's.\n"
         "\n"
         "  -h, --help     show this text and exit\n"
         "  -V, --version  show the version and exit\n"
         "\n"
         "Exit status:\n"
         "  0    PROGRAM was started; without PROGRAM, the window was closed\n"
         "  125  vlx32 itself failed: no window could be opened, the settings could\n"
         "       not be saved, no process could be made\n"
         "  126  PROGRAM exists but cannot be run\n"
         "  127  PROGRAM does not exist\n"
         "With --, the status is COMMAND's; 125, 126 (cannot run) and 127 (not found)\n"
         "are vlx32's before COMMAND runs.\n";
}

std::optional<int> AnswerRequest(std::span<const std::string> parameters, int out, int err) {
  std::string text;
  switch (RequestOf(parameters)) {
    case Request::Help: text = UsageText(); break;
    case Request::Version: text = "vlx32 " VLX32_VERSION "\n"; break;
    case Request::Program: return std::nullopt;
  }
  if (int error = WriteText(out, text)) {
    Report("vlx32: write error: " + std::string(std::strerror(error)) + "\n", err);
    return kExitFailure;
  }
  return kExitStarted;
}

void OpenClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The numbers below are open by now, so open() gives this one; without a
    // /dev/null it stays closed.
    int opened = open("/dev/null", (fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) | O_NOCTTY);
    if (opened >= 0 && opened != fd) close(opened);
  }
}

namespace {

std::string Line(std::string_view program, std::string_view what) {
  return "vlx32: " + Visible(program) + ": " + std::string(what) + "\n";
}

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

// Why execve refused an existing file, in more words than its errno where the file
// tells more.
std::string ExecFailureReason(std::string_view program, int error) {
  std::string why = std::strerror(error);
  std::string path(program);
  if (path.empty() || path.find('\0') != std::string::npos) return why;
  if (error == EACCES && faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0 && errno == EACCES)
    return why + ": this user may not run the file";
  RunsWith runs = WhatRuns(path);
  const bool aboutTheInterpreter = error == ENOENT || error == EACCES || error == ENOEXEC || error == ELOOP ||
                                   error == ENOTDIR || error == EISDIR;
  if (runs.kind == RunsWith::Kind::Interpreter && aboutTheInterpreter) {
    std::string line = "interpreter " + Visible(runs.name) + ": " + why;
    if (!runs.name.empty() && runs.name.back() == '\r')
      line += " (the \"#!\" line ends in a carriage return, a Windows line end)";
    return line;
  }
  if (runs.kind == RunsWith::Kind::Loader && error == ENOENT)
    return why + (runs.name.empty() ? ": the program's loader is missing"
                                    : ": the program's loader " + Visible(runs.name) + " is missing");
  return why;
}

std::string ClassName(std::uint32_t flags) {
  const PriorityClassInfo* info = FindPriorityClass(flags);
  return info ? std::string(info->name) : "inherited";
}

}  // namespace

std::string SandboxRemark(const LaunchResult& result, bool unitNamed) {
  if (result.sandbox.empty() || result.scope.empty() || (!result.scopeCpuIdle && result.scopeCpuWeight == 100))
    return {};
  return "; " + result.sandbox + " moves it out of " + (unitNamed ? "that scope" : "its scope " + result.scope) +
         " into one of its own, so its CPU weight " +
         (result.scopeCpuIdle ? std::string("idle") : std::to_string(result.scopeCpuWeight)) +
         " does not hold there (its policy, nice and I/O class do)";
}

std::string StartedName(std::string_view program, const LaunchResult& result) {
  if (result.application.empty()) return std::string(program);
  return result.application + " (" + (result.entryPath.empty() ? std::string(program) : result.entryPath) + ")";
}

std::string ReportedName(std::string_view program) { return Visible(program); }

std::string ProgramFileReport(std::string_view program, int error) {
  switch (error) {
    case 0: return {};
    case ENOENT: {
      std::string path(program);
      struct stat st{};
      if (!path.empty() && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return Line(program, "a symbolic link to nothing; no such file");
      return Line(program, "no such file; the search path is not used");
    }
    case EISDIR: return Line(program, "is a folder");
    case ELOOP: return Line(program, "the symbolic links on the way form a loop");
    case EACCES: {
      std::string folder = UnsearchableFolder(std::string(program));
      return Line(program, folder.empty() ? "a folder on the way may not be searched"
                                          : "the folder " + folder + " may not be searched");
    }
    default: return Line(program, std::strerror(error));
  }
}

std::string SwitchReport(std::span<const std::string> parameters) {
  if (parameters.size() < 2 || SwitchFlags(parameters[1]) != kNoPriorityClass) return {};
  return Line(parameters[1], "switch not understood (not /I, /N, /H or /R); the program gets no priority class");
}

std::string StartReport(std::string_view program, std::uint32_t requestedFlags, const LaunchResult& result) {
  // An application is named by its Name and entry; what failed to run is its program.
  const std::string named = StartedName(program, result);
  const std::string_view file = result.executable.empty() ? program : std::string_view(result.executable);
  if (!result.ok()) {
    std::string why = std::strerror(result.error);
    switch (result.stage) {
      case LaunchStage::Fork: return Line(named, "not started: cannot create a process: " + why);
      case LaunchStage::Pipe: return Line(named, "not started: cannot create a pipe: " + why);
      case LaunchStage::Exec:
        return Line(named, "not started: " + (file != program ? Visible(file) + ": " : std::string()) +
                               ExecFailureReason(file, result.error));
      case LaunchStage::Folder: return Line(named, "not started: its folder cannot be entered: " + why);
      case LaunchStage::Entry: return Line(named, "not started: " + result.refusal);
      default: return Line(named, "not started: " + why);
    }
  }
  // The launcher lowers a class only where the kernel refused the one asked for.
  if (requestedFlags == kNoPriorityClass || result.grantedFlags == requestedFlags) {
    const std::string remark = SandboxRemark(result, false);
    if (remark.empty()) return {};
    return Line(named, "started with " + ClassName(result.grantedFlags) + " priority" + remark);
  }
  // In a scope its weight, not the nice, sets the program's share against other applications.
  std::string got = result.scope.empty()
                        ? "with " + ClassName(result.grantedFlags) + " priority at nice " + std::to_string(result.nice)
                        : "at nice " + std::to_string(result.nice) + " in its scope " + result.scope + " with CPU weight " +
                              (result.scopeCpuIdle ? std::string("idle") : std::to_string(result.scopeCpuWeight));
  return Line(named, "started " + got + ": no right to " + ClassName(requestedFlags) + " priority" +
                         SandboxRemark(result, !result.scope.empty()));
}

std::string GroupNiceReport(std::string_view program, int nice, int error) {
  std::string why = error == ENOENT      ? "/proc is not mounted"
                    : error == ETIMEDOUT ? "the kernel's limit of one group change per 100 ms kept it waiting for " +
                                               std::to_string(kGroupWriteBound.count()) + " s"
                                         : std::strerror(error);
  return Line(program, "its session group stays at nice 0, not " + std::to_string(nice) + ": " + why);
}

std::string LateScopeReport(std::string_view program, const LateScope& late) {
  if (late.unit.empty()) return {};
  return Line(program, "in its scope " + late.unit + " with CPU weight " +
                           (late.cpuIdle ? std::string("idle") : std::to_string(late.cpuWeight)) +
                           " only after it had started: the manager took longer than " +
                           std::to_string(kScopeBound.count()) + " ms");
}

int ProgramFileStatus(int error) {
  if (error == 0) return kExitStarted;
  return error == ENOENT ? kExitNotFound : kExitCannotRun;
}

int StartStatus(const LaunchResult& result) {
  switch (result.stage) {
    case LaunchStage::None: return kExitStarted;
    case LaunchStage::Path:
    case LaunchStage::Exec:
    case LaunchStage::Entry: return ProgramFileStatus(result.error);  // never 0 here: these stages fail with an errno
    case LaunchStage::Folder: return kExitCannotRun;
    case LaunchStage::Flags:
    case LaunchStage::Pipe:
    case LaunchStage::Fork: return kExitFailure;
  }
  return kExitFailure;
}

void TCommandLineMode::ResetCountdown() {
  FCountdownActive = false;
  FCountdownTicks = kCountdownTicks;
}

bool TCommandLineMode::ParameterCheck(std::span<const std::string> parameters,
                                      const Launcher& launch) {
  if (FCountdownActive) return false;
  if (parameters.size() < 2) {
    FPriorityFlags = CreationFlag(PriorityClass::Idle);
  } else if (std::uint32_t flags = SwitchFlags(parameters[1]); flags != kNoPriorityClass) {
    FPriorityFlags = flags;
  }
  if (parameters.empty() || !(NamesExistingFile(parameters[0]) || NamesDesktopFileId(parameters[0]))) return false;
  launch(parameters[0], FPriorityFlags);  // a failed start still counts down
  FCountdownActive = true;
  return true;
}

bool TCommandLineMode::CountdownStep() {
  if (!FCountdownActive) return false;
  if (FCountdownTicks > 0) --FCountdownTicks;
  return FCountdownTicks <= 0;
}

TCommandLineStart::TCommandLineStart(std::vector<std::string> parameters, int err)
    : FParameters(std::move(parameters)), FErr(err) {
  if (!FParameters.empty()) FFileError = ProgramFileError(FParameters[0]);
  if (FFileError != 0 && NamesDesktopFileId(FParameters[0])) FFileError = 0;
}

TCommandLineStart::TCommandLineStart(std::vector<std::string> parameters, Launcher launch)
    : TCommandLineStart(std::move(parameters)) {
  FLaunch = std::move(launch);
}

void TCommandLineStart::ReportParameters() {
  if (FParameters.empty()) return;
  // Where the user evidently meant a command, the line ends with the form that takes it.
  auto ending = [](std::string line, const std::string& hint) {
    return line.empty() || hint.empty() ? line : line.insert(line.size() - 1, hint);
  };
  const std::string fileHint = ProgramFileHint(FParameters, FFileError, std::getenv("PATH"));
  if (FFileError == ENOENT && IsDesktopFileIdName(FParameters[0]))
    Report(Line(FParameters[0], "no such file here, and no application has that ID in the applications folders"),
           FErr);
  else
    Report(ending(ProgramFileReport(FParameters[0], FFileError), fileHint), FErr);
  Report(ending(SwitchReport(FParameters), fileHint.empty() ? SwitchHint(FParameters) : ""), FErr);
}

Launcher TCommandLineStart::Launch() {
  if (FLaunch) return FLaunch;
  return [this](std::string_view path, std::uint32_t flags) {
    FResult = StartPath(path, flags);
    // The later lines name an application as this one does.
    FProgram = StartedName(path, *FResult);
    Report(StartReport(path, flags, *FResult), FErr);
    if (FResult->ok() && FResult->groupState == GroupNiceState::Unset)
      Report(GroupNiceReport(FProgram, FResult->groupNice, FResult->groupError), FErr);
    return FResult->ok();
  };
}

LaunchResult StartPath(std::string_view path, std::uint32_t creationFlags, const Activation& activation) {
  if (NamesDesktopEntry(path)) return StartDesktopEntry(path, creationFlags, activation);
  return LaunchProgram(path, creationFlags, activation);
}

bool NamesDesktopFileId(std::string_view name) {
  struct stat st{};
  return IsDesktopFileIdName(name) && stat(std::string(name).c_str(), &st) != 0 &&
         !FindDesktopFileId(name, ApplicationFolders()).empty();
}

LaunchResult TCommandLineStart::Start(std::string_view path, std::uint32_t creationFlags,
                                      const Activation& activation) {
  return StartPath(path, creationFlags, activation);
}

bool TCommandLineStart::ParameterCheck() { return FMode.ParameterCheck(FParameters, Launch()); }

bool TCommandLineStart::CountdownStep() { return FMode.CountdownStep(); }

void TCommandLineStart::ResetCountdown() {
  if (!FMode.FCountdownActive) FMode.ResetCountdown();
}

void TCommandLineStart::FinishGroupWrites() const {
  for (const UnsetGroupNice& unset : WaitForGroupWrites())
    if (FResult && FResult->ok() && unset.pid == FResult->pid)
      Report(GroupNiceReport(FProgram, unset.nice, unset.error), FErr);
  for (const LateScope& late : WaitForLateScopes())
    if (FResult && FResult->ok() && late.pid == FResult->pid) Report(LateScopeReport(FProgram, late), FErr);
}

void TCommandLineStart::Say(std::string_view line) const { Report(line, FErr); }

int TCommandLineStart::ExitStatus(OwnFailure ownFailure) const {
  if (ownFailure == OwnFailure::NotSaved) return kExitFailure;
  if (FParameters.empty()) return ownFailure == OwnFailure::NoWindow ? kExitFailure : kExitStarted;
  if (FResult) return StartStatus(*FResult);
  return FFileError != 0 ? ProgramFileStatus(FFileError) : kExitNotFound;
}

}  // namespace vlx32
