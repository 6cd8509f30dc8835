#include "launch/desktop_start.h"

#include "launch/command_words.h"
#include "launch/own_environment.h"

#include <cerrno>
#include <cstring>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

namespace vlx32 {
namespace {

constexpr std::string_view kSuffix = ".desktop";
constexpr std::string_view kDefaultSearchPath = "/usr/local/bin:/usr/bin:/bin";
constexpr std::string_view kReserved = "'\\><~|&;$*?#`";

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::string At(std::size_t index) { return " at column " + std::to_string(index + 1); }

// One argument as the quoting left it, before its field codes are expanded.
struct Word {
  std::string text;
  bool quoted = false;
};

// Splits the line into words, undoing the quoting; sets `error` where it is malformed.
std::vector<Word> SplitExec(std::string_view exec, std::string& error) {
  std::vector<Word> words;
  std::optional<Word> word;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (word) words.push_back(std::move(*word));
      word.reset();
      continue;
    }
    if (!word) word.emplace();
    if (c == '"') {
      word->quoted = true;
      const std::size_t open = i;
      for (++i;; ++i) {
        if (i == exec.size()) {
          error = "the quote opened" + At(open) + " is not closed";
          return {};
        }
        const char q = exec[i];
        if (q == '"') break;
        if (q == '\\') {
          const char next = i + 1 < exec.size() ? exec[i + 1] : '\0';
          if (next != '"' && next != '`' && next != '$' && next != '\\') {
            error = "the backslash" + At(i) + " inside quotes escapes nothing (only \\\", \\`, \\$ and \\\\ are escapes)";
            return {};
          }
          word->text += next;
          ++i;
        } else if (q == '`' || q == '$') {
          error = std::string("the ") + q + At(i) + " inside quotes must be escaped as \\" + q;
          return {};
        } else {
          word->text += q;
        }
      }
      continue;
    }
    if (kReserved.find(c) != std::string_view::npos) {
      error = std::string("the ") + c + At(i) + " is a reserved character: the argument holding it must be quoted";
      return {};
    }
    word->text += c;
  }
  if (word) words.push_back(std::move(*word));
  return words;
}

// A file for %f: a file:// URI as its path (percent-decoded), anything else as given.
std::string LocalFile(const std::string& file) {
  constexpr std::string_view kFileUri = "file://";
  if (!std::string_view(file).starts_with(kFileUri)) return file;
  std::string_view rest = std::string_view(file).substr(kFileUri.size());
  if (!rest.starts_with('/')) {
    const std::size_t slash = rest.find('/');
    if (rest.substr(0, slash) != "localhost" || slash == std::string_view::npos) return file;  // another host
    rest.remove_prefix(slash);
  }
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    auto hex = [](char h) { return h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1; };
    if (rest[i] == '%' && i + 2 < rest.size() && hex(rest[i + 1]) >= 0 && hex(rest[i + 2]) >= 0) {
      const char decoded = static_cast<char>(hex(rest[i + 1]) * 16 + hex(rest[i + 2]));
      if (decoded == '\0') return file;
      path += decoded;
      i += 2;
    } else {
      path += rest[i];
    }
  }
  return path;
}

bool IsAbsoluteFolder(std::string_view folder) { return !folder.empty() && folder.front() == '/'; }

bool IsRunnableFile(const std::string& file) {
  struct stat st{};
  return stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0;
}

bool TakesFiles(std::string_view exec) {
  for (std::size_t at = exec.find('%'); at != std::string_view::npos && at + 1 < exec.size();
       at = exec.find('%', at + 2)) {
    const char code = exec[at + 1];
    if (code == 'f' || code == 'F' || code == 'u' || code == 'U') return true;
  }
  return false;
}

bool TakesOneFile(std::string_view exec) {
  for (std::size_t at = exec.find('%'); at != std::string_view::npos && at + 1 < exec.size();
       at = exec.find('%', at + 2)) {
    const char code = exec[at + 1];
    if (code == 'F' || code == 'U') return false;
    if (code == 'f' || code == 'u') return true;
  }
  return false;
}

std::string_view BaseName(std::string_view path) { return path.substr(path.rfind('/') + 1); }

// The sandbox a command line runs in: "flatpak [OPTION...] run", "snap run", or a
// program in /snap/bin (how snapd's entries start), after any "env NAME=VALUE".
std::string SandboxOf(const std::vector<std::string>& argv) {
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (argv[i].starts_with("/snap/bin/")) return "Snap";
    const std::string_view name = BaseName(argv[i]);
    if (name != "flatpak" && name != "snap") continue;
    for (std::size_t j = i + 1; j < argv.size(); ++j) {
      if (argv[j] == "run") return name == "flatpak" ? "Flatpak" : "Snap";
      if (!argv[j].starts_with('-')) break;  // another subcommand
    }
  }
  return {};
}

DesktopStart Refused(DesktopStart start, int error, std::string why) {
  start.commands.clear();
  start.error = error;
  start.refusal = std::move(why);
  return start;
}

ExecLine ExpandWords(std::string_view exec, const ExecFields& fields) {
  ExecLine line;
  std::vector<Word> words = SplitExec(exec, line.error);
  if (!line.ok()) return line;
  for (const Word& word : words) {
    if (!word.quoted && (word.text == "%F" || word.text == "%U")) {
      for (const std::string& file : fields.files) line.argv.push_back(word.text == "%F" ? LocalFile(file) : file);
      continue;
    }
    if (!word.quoted && word.text == "%i") {
      if (!fields.icon.empty()) {
        line.argv.emplace_back("--icon");
        line.argv.push_back(fields.icon);
      }
      continue;
    }
    std::string arg;
    bool hadCode = false;
    for (std::size_t i = 0; i < word.text.size(); ++i) {
      if (word.text[i] != '%') {
        arg += word.text[i];
        continue;
      }
      if (i + 1 == word.text.size()) {
        line.error = "the Exec line's argument " + Quoted(word.text) + " ends in a lone %";
        return line;
      }
      const char code = word.text[++i];
      hadCode = code != '%';
      switch (code) {
        case '%': arg += '%'; break;
        case 'f':
          if (!fields.files.empty()) arg += LocalFile(fields.files.front());
          break;
        case 'u':
          if (!fields.files.empty()) arg += fields.files.front();
          break;
        case 'c': arg += fields.name; break;
        case 'k': arg += fields.entryPath; break;
        case 'd': case 'D': case 'n': case 'N': case 'v': case 'm': break;  // deprecated: dropped
        case 'F': case 'U': case 'i':
          line.error = std::string("%") + code + " must be an argument of its own, unquoted, not part of " +
                       Quoted(word.text);
          return line;
        default:
          line.error = std::string("the Exec line's field code %") + code + " is none the format knows";
          return line;
      }
    }
    // An argument that was only codes giving nothing (%f without a file) is dropped.
    if (arg.empty() && hadCode && !word.quoted) continue;
    line.argv.push_back(std::move(arg));
  }
  if (line.argv.empty()) line.error = "the Exec line names no program";
  return line;
}

}  // namespace

ExecLine ExpandExecLine(std::string_view exec, const ExecFields& fields) {
  ExecLine line = ExpandWords(exec, fields);
  if (!line.ok()) line.argv.clear();  // a refusal hands out no part of the line
  return line;
}

std::string FindProgram(std::string_view name, const char* searchPath) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return {};
  if (name.find('/') != std::string_view::npos) {
    std::string file(name);
    return IsRunnableFile(file) ? file : std::string();
  }
  // An empty or relative entry would find programs in whatever folder vlx32 runs in.
  std::string_view entries = searchPath ? std::string_view(searchPath) : kDefaultSearchPath;
  std::string absolute;
  while (true) {
    const std::size_t colon = entries.find(':');
    if (const std::string_view folder = entries.substr(0, colon); IsAbsoluteFolder(folder))
      absolute.append(absolute.empty() ? "" : ":").append(folder);
    if (colon == std::string_view::npos) break;
    entries.remove_prefix(colon + 1);
  }
  if (absolute.empty()) return {};
  const FoundCommand found = FindCommand(name, absolute.c_str());
  return found.error == 0 ? found.file : std::string();
}

DesktopStart PrepareDesktopStart(const std::string& path, const std::vector<std::string>& files,
                                 const char* searchPath, const std::vector<std::string>& folders) {
  DesktopStart start;
  start.name = std::string(BaseName(path));
  start.entryPath = path;
  start.applicationId = ApplicationIdOf(path, folders);
  const DesktopEntryRead read = ReadDesktopEntry(path, LocaleNames());
  if (!read.ok()) {
    const int error = read.stage == DesktopEntryStage::Open ? read.error : EINVAL;
    return Refused(start, error, "the desktop entry " + DesktopEntryReadReason(read));
  }
  const DesktopEntry& entry = read.entry;
  if (!entry.name.empty()) start.name = entry.name;
  start.startupNotify = entry.startupNotify;
  start.hasStartupNotify = entry.hasStartupNotify;
  start.startupWMClass = entry.startupWMClass;
  if (!entry.isApplication())
    return Refused(start, EOPNOTSUPP,
                   entry.type.empty() ? "the desktop entry has no Type: it names no application"
                                      : "the desktop entry is of Type " + entry.type + ", not an application");
  if (!entry.hasExec && entry.dbusActivatable)
    return Refused(start, EOPNOTSUPP,
                   "started by the session bus only (DBusActivatable, no Exec line): the bus starts it, in no class "
                   "that vlx32 can give");
  if (!entry.hasExec) return Refused(start, EINVAL, "the desktop entry has no Exec line");
  if (!entry.tryExec.empty() && FindProgram(entry.tryExec, searchPath).empty())
    return Refused(start, ENOENT,
                   "TryExec names " + Quoted(entry.tryExec) +
                       (entry.tryExec.find('/') == std::string::npos
                            ? ", which is on no folder of the search path: the application is not installed"
                            : ", which is missing or may not be run: the application is not installed"));
  std::string folder = entry.path;
  if (!folder.empty()) {
    struct stat st{};
    const int error = stat(folder.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (error != 0)
      return Refused(start, error,
                     "Path names " + Quoted(folder) + ", which is no folder to start in: " + std::strerror(error));
  }
  std::string terminal;
  if (entry.terminal) {
    terminal = FindProgram("x-terminal-emulator", searchPath);
    if (terminal.empty())
      return Refused(start, ENOENT,
                     "Terminal=true, and no terminal is installed: x-terminal-emulator is on no folder of the "
                     "search path");
  }

  // Without a file code, files are passed as if the line ended in %f, as GLib does.
  std::string exec = entry.exec;
  if (!files.empty() && !TakesFiles(exec)) exec += " %f";
  std::vector<std::vector<std::string>> perStart;
  if (files.size() > 1 && TakesOneFile(exec)) {
    for (const std::string& file : files) perStart.push_back({file});
  } else {
    perStart.push_back(files);
  }
  for (const std::vector<std::string>& given : perStart) {
    ExecLine line =
        ExpandExecLine(exec, {.files = given, .icon = entry.icon, .name = start.name, .entryPath = path});
    if (!line.ok()) return Refused(start, EINVAL, "the Exec line is malformed: " + line.error);
    const std::string& program = line.argv.front();
    if (program.find('/') != std::string::npos && program.front() != '/')
      return Refused(start, EINVAL,
                     "the Exec line names its program by the relative path " + Quoted(program) +
                         " (a full path or a bare name is needed)");
    LaunchCommand command{.file = program, .argv = line.argv, .folder = folder, .scopeName = start.applicationId};
    if (program.front() != '/') {
      command.file = FindProgram(program, searchPath);
      if (command.file.empty())
        return Refused(start, ENOENT, "the Exec line's program " + Quoted(program) +
                                          " is on no folder of the search path: the application is not installed");
    }
    if (start.sandbox.empty()) start.sandbox = SandboxOf(line.argv);
    if (!terminal.empty()) {
      command.argv.insert(command.argv.begin(), {"x-terminal-emulator", "-e"});
      command.file = terminal;
    }
    start.commands.push_back(std::move(command));
  }
  return start;
}

DesktopStart PrepareDesktopCommand(const std::string& command, const std::vector<std::string>& files,
                                   const char* searchPath, const std::vector<std::string>& folders) {
  struct stat st{};
  if (IsDesktopFileIdName(command) && stat(command.c_str(), &st) != 0) {
    bool hidden = false;
    const std::string file = FindDesktopFileId(command, folders, &hidden);
    if (file.empty()) {
      DesktopStart start;
      start.applicationId = command.substr(0, command.size() - kSuffix.size());
      return Refused(start, ENOENT,
                     hidden ? "no such file here, and the application with that ID is hidden (deleted) in its folder"
                            : "no such file here, and no application has that ID in the applications folders");
    }
    return PrepareDesktopStart(file, files, searchPath, folders);
  }
  return PrepareDesktopStart(command, files, searchPath, folders);
}

Activation ActivationFor(const DesktopStart& start, const Activation& activation) {
  Activation given;
  given.inheritedSignals = activation.inheritedSignals;
  if (start.startupNotify || !start.startupWMClass.empty()) given.desktopStartupId = activation.desktopStartupId;
  if (start.startupNotify || !start.hasStartupNotify || !start.startupWMClass.empty())
    given.xdgActivationToken = activation.xdgActivationToken;
  return given;
}

bool NamesDesktopEntry(std::string_view program) {
  const std::string path(program);
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  struct stat st{};
  if (IsDesktopFileIdName(program) && stat(path.c_str(), &st) != 0)
    return !FindDesktopFileId(program, ApplicationFolders()).empty();
  if (IsDesktopEntryFile(path)) return true;
  // One this user may not read is still told as the entry its name says it is.
  return program.ends_with(kSuffix) && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         access(path.c_str(), R_OK) != 0 && errno == EACCES;
}

LaunchResult StartDesktopEntry(std::string_view program, std::uint32_t creationFlags, const Activation& activation,
                               const std::vector<std::string>& files) {
  const std::vector<std::string> folders = ApplicationFolders();
  const DesktopStart start = PrepareDesktopCommand(std::string(program), files, ReceivedValue("PATH"), folders);
  auto framed = [&](LaunchResult result) {
    result.application = start.name;
    result.entryPath = start.entryPath;
    result.sandbox = start.sandbox;
    return result;
  };
  if (!start.ok()) {
    LaunchResult refused;
    refused.stage = LaunchStage::Entry;
    refused.error = start.error;
    refused.refusal = start.refusal;
    return framed(refused);
  }
  std::optional<LaunchResult> first;
  Activation given = ActivationFor(start, activation);
  for (const LaunchCommand& one : start.commands) {
    LaunchResult result = LaunchProgramWith(one, creationFlags, given);
    result.executable = one.file;
    // A token is good for one start; the signals are the caller's for each.
    given = {.xdgActivationToken = {}, .desktopStartupId = {}, .inheritedSignals = activation.inheritedSignals};
    if (!first || (first->ok() && !result.ok())) first = std::move(result);
  }
  return framed(std::move(*first));
}

}  // namespace vlx32
