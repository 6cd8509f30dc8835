#include "launch/command_line.h"

#include "core/ascii.h"
#include "launch/priority.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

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

bool NamesExistingFile(std::string_view name) {
  std::string path(name);
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Request RequestOf(std::span<const std::string> parameters) {
  if (parameters.empty() || NamesExistingFile(parameters[0])) return Request::Program;
  if (parameters[0] == "-h" || parameters[0] == "--help") return Request::Help;
  if (parameters[0] == "--version") return Request::Version;
  return Request::Program;
}

namespace {

std::string ClassName(std::uint32_t flags) {
  const PriorityClassInfo* info = FindPriorityClass(flags);
  return info ? std::string(info->name) : "inherited";
}

}  // namespace

std::string StartReport(std::string_view program, std::uint32_t requestedFlags, const LaunchResult& result) {
  std::string line = "vlx32: " + std::string(program) + ": ";
  if (!result.ok()) {
    const char* stage = result.stage == LaunchStage::Fork   ? "cannot create a process: "
                        : result.stage == LaunchStage::Pipe ? "cannot create a pipe: "
                                                            : "";
    return line + "not started: " + stage + std::strerror(result.error) + "\n";
  }
  // The launcher lowers a class only where the kernel refused the one asked for.
  if (requestedFlags == kNoPriorityClass || result.grantedFlags == requestedFlags) return {};
  // In a scope its weight, not the nice, sets the program's share against other applications.
  std::string got = result.scope.empty()
                        ? "with " + ClassName(result.grantedFlags) + " priority at nice " + std::to_string(result.nice)
                        : "at nice " + std::to_string(result.nice) + " in its scope " + result.scope + " with CPU weight " +
                              (result.scopeCpuIdle ? std::string("idle") : std::to_string(result.scopeCpuWeight));
  return line + "started " + got + ": no right to " + ClassName(requestedFlags) + " priority\n";
}

std::string GroupNiceReport(std::string_view program, int nice, int error) {
  std::string why = error == ENOENT      ? "/proc is not mounted"
                    : error == ETIMEDOUT ? "the kernel's limit of one group change per 100 ms kept it waiting for " +
                                               std::to_string(kGroupWriteBound.count()) + " s"
                                         : std::strerror(error);
  return "vlx32: " + std::string(program) + ": its session group stays at nice 0, not " + std::to_string(nice) +
         ": " + why + "\n";
}

std::string MissingProgramReport(std::string_view program) {
  return "vlx32: " + std::string(program) + ": no such file; the search path is not used\n";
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
  if (parameters.empty() || !NamesExistingFile(parameters[0])) return false;
  launch(parameters[0], FPriorityFlags);  // a failed start still counts down
  FCountdownActive = true;
  return true;
}

bool TCommandLineMode::CountdownStep() {
  if (!FCountdownActive) return false;
  if (FCountdownTicks > 0) --FCountdownTicks;
  return FCountdownTicks <= 0;
}

}  // namespace vlx32
