#include "launch/start_note.h"

#include "launch/command_words.h"

#include <cerrno>
#include <utility>

namespace vlx32 {

std::string FindOnSearchPath(std::string_view name, const char* searchPath) {
  // An unset PATH is no search path to point to, though the command form would take
  // execvp's default.
  if (!searchPath || name.find('/') != std::string_view::npos) return {};
  FoundCommand found = FindCommand(name, searchPath);
  return found.error == 0 ? std::move(found.file) : std::string();
}

StartNote WindowStartNote(std::string_view path, std::uint32_t requestedFlags, const LaunchResult& result,
                          std::string_view folder, const char* searchPath, const ReportWords& words) {
  if (!result.ok() && path.empty()) return {{}, true};
  // The file itself first, as the command line looks at it before it starts anything:
  // its words for a missing file or folder say more than execve's errno. An
  // application's refusal or failure is its own, naming it.
  const bool application = !result.application.empty() || result.stage == LaunchStage::Entry;
  const int fileError = result.ok() || application ? 0 : ProgramFileError(path);
  if (fileError == 0) return WindowNote(LaunchAccount(path, requestedFlags, result), words);
  StartAccount account = NoProgramFileAccount(path, fileError);
  if (path[0] != '/') account.reason.lookedIn = folder;
  if (fileError == ENOENT) account.reason.onSearchPath = FindOnSearchPath(path, searchPath);
  return WindowNote(account, words);
}

}  // namespace vlx32
