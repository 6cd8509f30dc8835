#include "launch/start_note.h"

#include "launch/command_line.h"
#include "launch/priority.h"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace vlx32 {
namespace {

// A command-line report without its "vlx32: " and line feed: the window is vlx32's own.
std::string WithoutReportFrame(std::string line) {
  constexpr std::string_view kOwnName = "vlx32: ";
  if (line.starts_with(kOwnName)) line.erase(0, kOwnName.size());
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

std::string ClassName(std::uint32_t flags) {
  const PriorityClassInfo* info = FindPriorityClass(flags);
  return info ? std::string(info->name) : "inherited";
}

}  // namespace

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
  if (result.ok()) {
    // A name with a line feed in it stays on the note's one line, as on standard error.
    const std::string who = result.application.empty() ? std::string() : ReportedName(result.application) + " ";
    std::string text = "Started " + who + "with " + ClassName(result.grantedFlags) + " priority";
    const bool lowered = requestedFlags != kNoPriorityClass && result.grantedFlags != requestedFlags;
    if (lowered)
      text += ": no right to " + ClassName(requestedFlags) + " priority";
    else if (!result.scope.empty())
      text += ", in its scope " + result.scope;
    text += SandboxRemark(result, !lowered);
    return {text, false};
  }
  if (path.empty()) return {{}, true};
  // An application's refusal or failure is the command line's, which names it.
  if (!result.application.empty() || result.stage == LaunchStage::Entry)
    return {WithoutReportFrame(StartReport(path, requestedFlags, result)), true};
  // The file itself first, as the command line looks at it before it starts anything:
  // its words for a missing file or folder say more than execve's errno.
  if (const int fileError = ProgramFileError(path); fileError != 0) {
    const std::string program = ReportedName(path);
    std::string why = WithoutReportFrame(ProgramFileReport(path, fileError)).substr(program.size() + 2);
    constexpr std::string_view kNoSuchFile = "no such file";
    if (path[0] != '/' && why.starts_with(kNoSuchFile) && !folder.empty())
      why.insert(kNoSuchFile.size(), " in " + std::string(folder));
    if (fileError == ENOENT)
      if (const std::string onPath = FindOnSearchPath(path, searchPath); !onPath.empty()) why += "; on it: " + onPath;
    return {program + ": not started: " + why, true};
  }
  return {WithoutReportFrame(StartReport(path, requestedFlags, result)), true};
}

}  // namespace vlx32
