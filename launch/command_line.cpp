#include "launch/command_line.h"

#include "launch/priority.h"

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
  std::string upper(cliSwitch);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  const PriorityClassInfo* info = FindPriorityClassBySwitch(upper);
  return info ? CreationFlag(info->cls) : kNoPriorityClass;
}

bool NamesExistingFile(std::string_view name) {
  std::string path(name);
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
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
