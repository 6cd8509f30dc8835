#include "launch/start_note.h"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace vlx32 {

std::string FindOnSearchPath(std::string_view name, const char* searchPath) {
  if (name.empty() || name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos ||
      !searchPath)
    return {};
  std::string_view entries(searchPath);
  while (true) {
    const std::size_t colon = entries.find(':');
    std::string folder(entries.substr(0, colon));
    std::string file = (folder.empty() ? std::string(".") : folder) + "/" + std::string(name);
    struct stat st{};
    if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0) return file;
    if (colon == std::string_view::npos) return {};
    entries.remove_prefix(colon + 1);
  }
}

StartNote WindowStartNote(std::string_view path, std::uint32_t requestedFlags, const LaunchResult& result,
                          std::string_view folder, const char* searchPath) {
  if (!result.ok() && path.empty()) return {{}, true};
  // The file itself first, as the command line looks at it before it starts anything:
  // its words for a missing file or folder say more than execve's errno. An
  // application's refusal or failure is its own, naming it.
  const bool application = !result.application.empty() || result.stage == LaunchStage::Entry;
  const int fileError = result.ok() || application ? 0 : ProgramFileError(path);
  if (fileError == 0) return WindowNote(LaunchAccount(path, requestedFlags, result));
  StartAccount account = NoProgramFileAccount(path, fileError);
  if (path[0] != '/') account.reason.lookedIn = folder;
  if (fileError == ENOENT) account.reason.onSearchPath = FindOnSearchPath(path, searchPath);
  return WindowNote(account);
}

}  // namespace vlx32
