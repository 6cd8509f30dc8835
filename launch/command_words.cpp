/*
 * Looks up a bare command name along a colon-separated search path, and writes command lines that
 * the user can type back into a shell. Both hint functions end in CommandFormLine, which quotes
 * each word through ShellWord. ProgramFileHint first asks FindCommand whether the name can be run,
 * while SwitchHint judges by the words alone. An empty result means there is nothing to suggest.
 * No state is kept between calls.
 */
#include "launch/command_words.h"

#include "core/ascii.h"
#include "core/visible.h"
#include "launch/priority.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vlx32 {
namespace {

std::string DefaultSearchPath() {
  std::array<char, 256> text{};
  // confstr returns the size the whole value needs, its final null included: 0 means no value, and
  // more than 256 means the text was cut, so both take the fixed path.
  std::size_t size = confstr(_CS_PATH, text.data(), text.size());
  return size > 0 && size <= text.size() ? std::string(text.data()) : std::string("/bin:/usr/bin");
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool LooksLikeSwitch(std::string_view word) {
  if (word.size() == 1) return IsAsciiLetter(word[0]);
  return word.size() >= 2 && word.size() <= 3 && word[0] == '/' &&
         std::all_of(word.begin() + 1, word.end(), IsAsciiLetter);
}

bool IsSwitch(std::string_view word) { return FindPriorityClassBySwitch(AsciiUpperCase(word)) != nullptr; }

}  // namespace

FoundCommand FindCommand(std::string_view name, const char* searchPath) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return {{}, ENOENT};
  if (name.find('/') != std::string_view::npos) return {std::string(name), 0};
  // Null and "" differ here: null takes the default path, while "" is a path of one empty entry
  // and so searches only the current folder.
  const std::string path = searchPath ? std::string(searchPath) : DefaultSearchPath();
  FoundCommand notRunnable{{}, ENOENT};
  for (std::size_t start = 0;;) {
    const std::size_t colon = path.find(':', start);
    std::string folder = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    std::string file = (folder.empty() ? std::string(".") : folder) + "/" + std::string(name);
    struct stat st{};
    if (stat(file.c_str(), &st) == 0) {
      // A folder may pass the X_OK test too, hence the check for a regular file. AT_EACCESS tests
      // the effective user and group, which exec goes by.
      if (S_ISREG(st.st_mode) && faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) == 0) return {file, 0};
      // execve refuses a folder, a device or a file without the right to run it with
      // EACCES, and execvp goes on looking.
      if (notRunnable.error == ENOENT) notRunnable = {file, EACCES};
    } else if (errno == EACCES && notRunnable.error == ENOENT) {
      notRunnable = {file, EACCES};  // a folder on the way may not be searched
    }
    if (colon == std::string::npos) return notRunnable;
    start = colon + 1;
  }
}

std::string ShellWord(std::string_view word) {
  auto plain = [](unsigned char c) {
    return IsAsciiLetter(static_cast<char>(c)) || (c >= '0' && c <= '9') ||
           std::string_view("@%+=:,./_-").find(static_cast<char>(c)) != std::string_view::npos;
  };
  // An empty word must not pass as plain, or the argument would vanish from the line; it falls
  // through and becomes ''.
  if (!word.empty() && std::all_of(word.begin(), word.end(), plain)) return std::string(word);
  if (std::none_of(word.begin(), word.end(), [](unsigned char c) { return IsAsciiControl(c); })) {
    std::string quoted = "'";
    // A single quote cannot stand inside single quotes, so the quoting is closed, an escaped quote
    // added and the quoting reopened: it's becomes 'it'\''s'.
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
  }
  return "$'" + CEscaped(word, '\'') + "'";
}

std::string CommandFormLine(std::span<const std::string> parameters) {
  std::string cliSwitch = "/I";
  std::size_t words = parameters.size();
  // At least two parameters are needed, so a sole parameter stays the program even if it reads as
  // a switch. The decrement also takes the switch out of the words copied below.
  if (words >= 2 && IsSwitch(parameters[words - 1])) cliSwitch = AsciiUpperCase(parameters[--words]);
  std::string line = "vlx32 " + cliSwitch + " --";
  for (std::size_t i = 0; i < words; ++i) line += " " + ShellWord(parameters[i]);
  return line;
}

CommandFormHint ProgramFileHint(std::span<const std::string> parameters, int fileError, const char* searchPath) {
  if (parameters.empty() || fileError != ENOENT || parameters[0].find('/') != std::string::npos) return {};
  FoundCommand found = FindCommand(parameters[0], searchPath);
  if (found.error != 0) return {};
  return {std::move(found.file), CommandFormLine(parameters)};
}

std::string SwitchHint(std::span<const std::string> parameters) {
  if (parameters.size() < 2 || IsSwitch(parameters[1]) || LooksLikeSwitch(parameters[1]) ||
      LooksLikeSwitch(parameters[0]) || parameters[0] == "--" || parameters[1] == "--")
    return {};
  return CommandFormLine(parameters);
}

}  // namespace vlx32
