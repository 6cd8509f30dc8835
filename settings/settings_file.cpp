#include "settings/settings_file.h"

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vlx32 {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kBlanks = " \t\r\v\f";
constexpr int kMaxSymlinkHops = 40;  // as the kernel's own limit

std::string_view Trim(std::string_view s) {
  auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

enum class LineKind { Blank, Comment, Section, Key, Other };

struct Line {
  std::size_t end = 0;         // end of the content, before "\r\n" or "\n"
  std::size_t next = 0;        // start of the next line
  LineKind kind = LineKind::Blank;
  std::string_view name;       // section or key name, trimmed
  std::string_view value;      // key value, trimmed, quotes still on
  std::size_t valueBegin = 0;  // offset of the value (after '=' and blanks) in the text
};

// Splits INI text into classified lines, skipping a leading UTF-8 BOM.
class LineReader {
 public:
  explicit LineReader(std::string_view text)
      : FText(text), FPos(text.starts_with(kBom) ? kBom.size() : 0) {}

  bool Next(Line& line) {
    if (FPos >= FText.size()) return false;
    std::size_t begin = FPos;
    std::size_t lf = FText.find('\n', begin);
    line.next = lf == std::string_view::npos ? FText.size() : lf + 1;
    line.end = lf == std::string_view::npos ? FText.size() : lf;
    if (line.end > begin && FText[line.end - 1] == '\r') --line.end;
    FPos = line.next;
    Classify(begin, line);
    return true;
  }

 private:
  void Classify(std::size_t begin, Line& line) const {
    std::string_view content = FText.substr(begin, line.end - begin);
    std::string_view trimmed = Trim(content);
    line.name = {};
    line.value = {};
    if (trimmed.empty()) {
      line.kind = LineKind::Blank;
    } else if (trimmed.front() == ';') {
      line.kind = LineKind::Comment;
    } else if (auto close = trimmed.find(']'); trimmed.front() == '[' && close != std::string_view::npos) {
      // Text after the first ']' is ignored, so "[general] ; note" is a header.
      line.kind = LineKind::Section;
      line.name = Trim(trimmed.substr(1, close - 1));
    } else if (auto eq = content.find('='); eq != std::string_view::npos) {
      line.kind = LineKind::Key;
      line.name = Trim(content.substr(0, eq));
      std::string_view rest = content.substr(eq + 1);
      std::size_t lead = rest.find_first_not_of(kBlanks);
      if (lead == std::string_view::npos) lead = rest.size();
      line.valueBegin = begin + eq + 1 + lead;
      line.value = Trim(rest);
    } else {
      line.kind = LineKind::Other;
    }
  }

  std::string_view FText;
  std::size_t FPos;
};

std::string_view Unquote(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    return value.substr(1, value.size() - 2);
  return value;
}

// The line end the file already uses: that of its first line, LF for a file without one.
std::string_view LineEndOf(std::string_view text) {
  std::size_t lf = text.find('\n');
  if (lf != std::string_view::npos && lf > 0 && text[lf - 1] == '\r') return "\r\n";
  return "\n";
}

class Fd {
 public:
  explicit Fd(int fd = -1) : FFd(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return FFd; }
  explicit operator bool() const { return FFd >= 0; }
  void Reset(int fd = -1) {
    if (FFd >= 0) ::close(FFd);
    FFd = fd;
  }
  // Closes and reports the close's error, which for NFS can be the write's.
  int Close() {
    int fd = FFd;
    FFd = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int FFd;
};

// Reads a whole regular file of at most kSettingsFileMaxSize bytes; 0 or an errno.
int ReadCapped(int fd, std::string& out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  if (static_cast<std::uintmax_t>(st.st_size) > kSettingsFileMaxSize) return EFBIG;
  out.clear();
  // The size is only a hint: the file may grow while it is read, so the cap is
  // checked against what actually arrives.
  std::size_t chunk = 64 * 1024;
  for (;;) {
    std::size_t have = out.size();
    out.resize(have + chunk);
    ssize_t got = ::read(fd, out.data() + have, chunk);
    if (got < 0) {
      out.resize(have);
      if (errno == EINTR) continue;
      return errno;
    }
    out.resize(have + static_cast<std::size_t>(got));
    if (got == 0) return 0;
    if (out.size() > kSettingsFileMaxSize) return EFBIG;
  }
}

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t put = ::write(fd, data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return 0;
}

// Follows `file` through symbolic links to the path that is really written; a
// missing final target is fine (it will be created).
int ResolveLinks(fs::path file, fs::path& resolved) {
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
      if (errno != ENOENT) return errno;
      resolved = file;
      return 0;
    }
    if (!S_ISLNK(st.st_mode)) {
      resolved = file;
      return 0;
    }
    if (hops == kMaxSymlinkHops) return ELOOP;
    std::error_code ec;
    fs::path target = fs::read_symlink(file, ec);
    if (ec) return ec.value();
    file = target.is_absolute() ? target : file.parent_path() / target;
  }
}

// Creates `dir` and its missing parents. Mode 0700, as the XDG base directory rules
// ask for a config folder made on first write: it may hold other programs' secrets.
int MakeFolders(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return 0;
  int error = errno;
  if (error == ENOENT && !dir.parent_path().empty() && dir.parent_path() != dir) {
    if (int parent = MakeFolders(dir.parent_path())) return parent;
    if (::mkdir(dir.c_str(), 0700) == 0) return 0;
    error = errno;
  }
  if (error == EEXIST) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    return ENOTDIR;
  }
  return error;
}

// 0 when `dir` is an existing folder, else ENOENT or ENOTDIR (or stat's errno).
int FolderExists(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

std::string TemporaryPrefix(const std::string& name) { return "." + name + "."; }

// Whether `entry` is one of CreateTemporary's names for `name`: prefix, digits, '-', digits.
bool IsTemporaryOf(std::string_view entry, const std::string& name) {
  std::string prefix = TemporaryPrefix(name);
  if (!entry.starts_with(prefix)) return false;
  entry.remove_prefix(prefix.size());
  auto dash = entry.find('-');
  auto digits = [](std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == s.npos; };
  return dash != entry.npos && digits(entry.substr(0, dash)) && digits(entry.substr(dash + 1));
}

// Removes temporaries that saves killed mid-way left behind. Only a save holding the
// lock has one, so with the lock held every one found is stale. Best effort: a
// leftover costs space, never the save.
void RemoveStaleTemporaries(const fs::path& dir, const std::string& name) {
  DIR* folder = ::opendir(dir.c_str());
  if (!folder) return;
  while (dirent* entry = ::readdir(folder)) {
    if (IsTemporaryOf(entry->d_name, name)) ::unlinkat(::dirfd(folder), entry->d_name, 0);
  }
  ::closedir(folder);
}

// A new file beside `target`, created exclusively; 0 or an errno.
int CreateTemporary(const fs::path& dir, const std::string& name, mode_t mode, Fd& fd, fs::path& path) {
  auto seed = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = dir / (TemporaryPrefix(name) + std::to_string(::getpid()) + "-" + std::to_string(seed + attempt));
    int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (raw >= 0) {
      fd.Reset(raw);
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

// The read-modify-write, with the lock already held; 0 or an errno.
int RewriteLocked(const fs::path& target, const fs::path& dir, std::string_view section,
                  std::string_view key, std::string_view value) {
  std::string text;
  struct stat old {};
  bool exists = false;
  // O_RDWR, not O_RDONLY: a file the user may not write is refused as it would be by
  // an in-place writer, although the folder would let rename() replace it.
  // O_NONBLOCK keeps a FIFO in the file's place from hanging the open.
  Fd in(::open(target.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (in) {
    if (int error = ReadCapped(in.get(), text)) return error;
    if (::fstat(in.get(), &old) != 0) return errno;
    exists = true;
    in.Reset();
  } else if (errno != ENOENT) {
    return errno;
  }

  auto updated = ReplaceIniValue(text, section, key, value);
  if (!updated) return EINVAL;

  // A new file is created 0666 so the kernel applies the umask, as for any editor's
  // file; an existing one gets its own mode (and owner, where allowed) back below.
  Fd out;
  fs::path temporary;
  if (int error = CreateTemporary(dir, target.filename().string(), exists ? 0600 : 0666, out, temporary))
    return error;
  auto fail = [&](int error) {
    out.Reset();
    ::unlink(temporary.c_str());
    return error;
  };
  if (exists) {
    // Giving the file away is only possible as root; for anyone else it fails harmlessly.
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
      [[maybe_unused]] int ignored = ::fchown(out.get(), old.st_uid, old.st_gid);
    }
    if (::fchmod(out.get(), old.st_mode & 07777) != 0) return fail(errno);
  }
  if (int error = WriteAll(out.get(), *updated)) return fail(error);
  if (::fsync(out.get()) != 0) return fail(errno);
  if (int error = out.Close()) return fail(error);
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(errno);

  // Make the rename itself durable. The new file is in place already, so a failure
  // here is not reported: the old file is gone, and saying otherwise would be wrong.
  Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) ::fsync(folder.get());
  return 0;
}

SaveResult Failed(const fs::path& file, int error) {
  return {error, "Kann nicht nach " + file.filename().string() + " schreiben"};
}

}  // namespace

fs::path SettingsFilePath(const char* xdgConfigHome, const char* home) {
  if (xdgConfigHome && xdgConfigHome[0] == '/') return fs::path(xdgConfigHome) / kSettingsFileName;
  std::string homeFolder = home ? home : "";
  if (homeFolder.empty()) {
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
      homeFolder = found->pw_dir;
  }
  return fs::path(homeFolder) / ".config" / kSettingsFileName;
}

std::optional<std::string> FindIniValue(std::string_view text, std::string_view section, std::string_view key) {
  LineReader reader(text);
  Line line;
  bool inSection = false;
  while (reader.Next(line)) {
    if (line.kind == LineKind::Section) {
      if (inSection) return std::nullopt;  // only the first matching section counts
      inSection = EqualNoCase(line.name, section);
    } else if (inSection && line.kind == LineKind::Key && EqualNoCase(line.name, key)) {
      return std::string(Unquote(line.value));
    }
  }
  return std::nullopt;
}

std::optional<std::string> ReplaceIniValue(std::string_view text, std::string_view section,
                                           std::string_view key, std::string_view value) {
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return std::nullopt;
  std::string_view eol = LineEndOf(text);
  std::string keyLine = std::string(key) + "=" + std::string(value);

  LineReader reader(text);
  Line line;
  bool inSection = false;
  std::optional<Line> anchor;  // the section's last line that holds something
  while (reader.Next(line)) {
    if (line.kind == LineKind::Section) {
      if (inSection) break;
      inSection = EqualNoCase(line.name, section);
      if (inSection) anchor = line;
    } else if (inSection && line.kind == LineKind::Key && EqualNoCase(line.name, key)) {
      // The blanks after '=' are kept, unless the value brings its own: saving such
      // a value again must not grow the line by a blank each time.
      std::size_t cut = line.valueBegin;
      if (!value.empty() && kBlanks.find(value.front()) != std::string_view::npos) {
        while (text[cut - 1] != '=') --cut;
      }
      std::string out(text.substr(0, cut));
      out += value;
      out += text.substr(line.end);
      return out;
    } else if (inSection && line.kind != LineKind::Blank && line.kind != LineKind::Comment) {
      // Comments are skipped as anchors: one right before the next header is
      // usually about that section, so the new key goes above it.
      anchor = line;
    }
  }

  if (anchor) {
    std::string out(text.substr(0, anchor->next));
    if (!out.ends_with('\n')) out += eol;  // the last line had no line end, or a lone CR
    out += keyLine;
    out += eol;
    out += text.substr(anchor->next);
    return out;
  }

  std::string out(text);
  std::string_view body = text.starts_with(kBom) ? text.substr(kBom.size()) : text;
  if (!body.empty() && !body.ends_with('\n')) out += eol;
  out += "[";
  out += section;
  out += "]";
  out += eol;
  out += keyLine;
  out += eol;
  return out;
}

std::string LoadProgramPath(const fs::path& file, std::string_view defaultValue) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  std::string text;
  if (!fd || ReadCapped(fd.get(), text) != 0) return std::string(defaultValue);
  auto value = FindIniValue(text, kSettingsSection, kProgramKey);
  // A NUL cannot be part of a path; such a file is garbage, not settings.
  if (!value || value->find('\0') != std::string::npos) return std::string(defaultValue);
  return *value;
}

SaveResult SaveIniValue(const fs::path& file, std::string_view section, std::string_view key,
                        std::string_view value) {
  // Checked before anything is touched, so a bad value creates no folder or lock file.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return Failed(file, EINVAL);

  fs::path target;
  if (int error = ResolveLinks(file, target)) return Failed(file, error);
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  // Folders are made only where the settings file itself lives; a link's target
  // folder that is missing may be an unmounted drive, and is not ours to create.
  if (int error = target == file ? MakeFolders(dir) : FolderExists(dir)) return Failed(file, error);

  // The lock lives in a file of its own: rename() puts a new inode in the data file's
  // place, so a lock on the data file would be on the old inode and a waiting
  // writer would then read and replace a file that is already stale.
  fs::path lockPath = dir / ("." + target.filename().string() + ".lock");
  Fd lock(::open(lockPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666));
  if (!lock) return Failed(file, errno);
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Failed(file, errno);
  }
  RemoveStaleTemporaries(dir, target.filename().string());
  if (int error = RewriteLocked(target, dir, section, key, value)) return Failed(file, error);
  return {};
}

SaveResult SaveProgramPath(const fs::path& file, std::string_view programPath) {
  return SaveIniValue(file, kSettingsSection, kProgramKey, programPath);
}

}  // namespace vlx32
