/*
 * Turns the text of a desktop entry into a DesktopEntry, and finds entry files by ID in the
 * application folders. Reading goes through OpenRegular, ReadUpTo and ParseDesktopEntry; the first
 * step that fails records its stage and error in the DesktopEntryRead, so ok() has to be checked
 * before the entry is used. LocaleNames supplies the preferences that the parser ranks localized
 * names by. FindDesktopFileId searches folders such as ApplicationFolders returns and reads the
 * file it finds to learn whether it is hidden, and ApplicationIdOf goes the other way, from a path
 * to an ID. Nothing is cached: the environment and the files are read anew at each call.
 */
#include "launch/desktop_entry.h"

#include "core/unique_fd.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vlx32 {
namespace {

constexpr std::string_view kSuffix = ".desktop";
constexpr std::string_view kDefaultDataDirs = "/usr/local/share:/usr/share";

bool IsAbsoluteFolder(std::string_view folder) { return !folder.empty() && folder.front() == '/'; }

// The environment, an empty value as none. vlx32 sets none of these names for
// itself (own_environment.h), so getenv gives them as received; the window module,
// which links this reader without the launcher, reads them the same.
const char* Received(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

constexpr std::string_view kGroup = "[Desktop Entry]";
// Some editors put UTF-8's byte order mark first; it is no part of the first line.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The result is a view into the caller's text. A carriage return is dropped at the end only, which
// lets files with CRLF line ends parse like others.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

bool IsKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool IsLocaleChar(char c) { return IsKeyChar(c) || c == '_' || c == '@' || c == '.'; }

// One "Key[locale]=value" line, split; nullopt when the line is none.
struct KeyLine {
  // All three are views into the line that was split, so they are valid only as long as the file's
  // text is.
  std::string_view key;
  std::string_view locale;  // "" without one
  std::string_view value;
};

// Only the first '=' splits, so a value may hold more of them. "Name[de] = Foo" gives key "Name",
// locale "de" and value "Foo". The line must come untrimmed, since trailing blanks belong to the
// value.
std::optional<KeyLine> SplitKeyLine(std::string_view line) {
  std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view left = Trim(line.substr(0, eq));
  KeyLine split{.key = {}, .locale = {}, .value = line.substr(eq + 1)};
  // Blanks after '=' are no part of the value; a value's own trailing blanks are.
  while (!split.value.empty() && (split.value.front() == ' ' || split.value.front() == '\t'))
    split.value.remove_prefix(1);
  if (!split.value.empty() && split.value.back() == '\r') split.value.remove_suffix(1);
  if (std::size_t open = left.find('['); open != std::string_view::npos) {
    // The bracket must close at the very end and hold something. In "Name[]" open is 4 and the
    // size 6, so 4 + 2 >= 6 refuses it; "Name[de]" has size 8 and leaves a locale of 8 - 4 - 2 = 2
    // characters.
    if (left.back() != ']' || open + 2 >= left.size()) return std::nullopt;
    split.locale = left.substr(open + 1, left.size() - open - 2);
    left = left.substr(0, open);
    for (char c : split.locale)
      if (!IsLocaleChar(c)) return std::nullopt;
  }
  if (left.empty()) return std::nullopt;
  // This also refuses a blank between key and bracket: "Name [de]" leaves "Name " here, and a
  // blank is no key character.
  for (char c : left)
    if (!IsKeyChar(c)) return std::nullopt;
  split.key = left;
  return split;
}

bool ParseBool(std::string_view value) {
  value = Trim(value);
  return value == "true" || value == "1";
}

// Splits first and undoes the other escapes item by item. "a\;b;c" gives "a;b" and "c". A final
// ';' adds no empty item, but two in a row do give one.
std::vector<std::string> SplitList(std::string_view raw) {
  std::vector<std::string> items;
  std::string item;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == ';') {
      item += ';';
      ++i;
    } else if (raw[i] == ';') {
      items.push_back(UnescapeDesktopValue(item));
      item.clear();
    } else {
      item += raw[i];
    }
  }
  if (!item.empty()) items.push_back(UnescapeDesktopValue(item));
  return items;
}

bool LocaleNameIsClean(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!IsLocaleChar(c) && c != '_') return false;
  return true;
}

// Builds a fresh result, so a refused file hands out none of the keys that were parsed before the
// bad line.
DesktopEntryRead Refused(DesktopEntryStage stage, int error, std::size_t line = 0) {
  DesktopEntryRead read;
  read.stage = stage;
  read.error = error;
  read.line = line;
  return read;
}

// The first line of `text` that is neither blank nor a comment, and where it ends.
std::string_view FirstMeaningfulLine(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end));
    if (!line.empty() && line.front() != '#') return line;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return {};
}

// Opens a regular file for reading without blocking on a FIFO or a device's open.
UniqueFd OpenRegular(const std::string& path, DesktopEntryRead& read, bool refuseLarge) {
  // A null character inside the path would end it early in c_str(), and a different file would be
  // opened.
  if (path.empty() || path.find('\0') != std::string::npos) {
    read.stage = DesktopEntryStage::Open;
    read.error = path.empty() ? ENOENT : EINVAL;
    return UniqueFd{};
  }
  // O_NOCTTY keeps a terminal device from becoming the controlling terminal, and O_CLOEXEC keeps
  // the descriptor out of programs started by exec. The type is then checked with fstat on the
  // open descriptor, so it is that of the file really opened, even if the path is replaced
  // meanwhile.
  UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  struct stat st{};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    read.stage = DesktopEntryStage::Open;
    read.error = errno;
    return UniqueFd{};
  }
  if (!S_ISREG(st.st_mode)) {
    read.stage = DesktopEntryStage::NotFile;
    read.error = S_ISDIR(st.st_mode) ? EISDIR : ENODEV;
    return UniqueFd{};
  }
  // This refuses a large file before any of it is read. ReadUpTo counts again, because the file
  // can grow after this check.
  if (refuseLarge && static_cast<std::size_t>(st.st_size) > kDesktopEntryMaxBytes) {
    read.stage = DesktopEntryStage::TooLarge;
    read.error = EFBIG;
    return UniqueFd{};
  }
  return fd;
}

// Reads up to `limit` bytes; sets TooLarge when there are more.
std::string ReadUpTo(int fd, std::size_t limit, DesktopEntryRead& read, bool refuseMore) {
  std::string text;
  char buffer[8192];
  // The loop goes on at exactly `limit` bytes, so that one more read can tell a file that ends
  // there from a longer one: a file of exactly the limit is accepted. Without refuseMore the text
  // may run past the limit by up to one buffer.
  while (text.size() <= limit) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      read.stage = DesktopEntryStage::Read;
      read.error = errno;
      // The empty text is the same as for an empty file, so callers tell a failure by read.ok().
      return {};
    }
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (refuseMore) {
    read.stage = DesktopEntryStage::TooLarge;
    read.error = EFBIG;
    return {};
  }
  return text;
}

}  // namespace

// Goes left to right and consumes each escape as a pair, so a doubled backslash followed by 'n'
// gives a backslash and an 'n', not a line break. A lone backslash at the end is kept.
std::string UnescapeDesktopValue(std::string_view raw) {
  std::string value;
  value.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\' || i + 1 == raw.size()) {
      value += raw[i];
      continue;
    }
    switch (raw[i + 1]) {
      case 's': value += ' '; break;
      case 'n': value += '\n'; break;
      case 't': value += '\t'; break;
      case 'r': value += '\r'; break;
      case '\\': value += '\\'; break;
      default: value += raw[i]; value += raw[i + 1]; break;  // kept for the Exec line's rules
    }
    ++i;
  }
  return value;
}

// For "sr_RS.UTF-8@latin" the steps cut off "latin", then ".UTF-8", then "RS", leaving "sr"; the
// result is sr_RS@latin, sr_RS, sr@latin, sr. The modifier has to go first, as it stands behind
// the encoding and would be lost with it. No language gives an empty list.
std::vector<std::string> LocaleVariants(std::string_view locale) {
  std::string_view lang = locale, country, modifier;
  if (std::size_t at = lang.find('@'); at != std::string_view::npos) {
    modifier = lang.substr(at + 1);
    lang = lang.substr(0, at);
  }
  if (std::size_t dot = lang.find('.'); dot != std::string_view::npos) lang = lang.substr(0, dot);
  if (std::size_t under = lang.find('_'); under != std::string_view::npos) {
    country = lang.substr(under + 1);
    lang = lang.substr(0, under);
  }
  std::vector<std::string> variants;
  if (lang.empty()) return variants;
  std::string langCountry = std::string(lang) + "_" + std::string(country);
  if (!country.empty() && !modifier.empty()) variants.push_back(langCountry + "@" + std::string(modifier));
  if (!country.empty()) variants.push_back(langCountry);
  if (!modifier.empty()) variants.push_back(std::string(lang) + "@" + std::string(modifier));
  variants.emplace_back(lang);
  return variants;
}

std::vector<std::string> LocaleNames() {
  auto env = [](const char* name) -> std::string_view {
    const char* value = std::getenv(name);
    return value ? std::string_view(value) : std::string_view();
  };
  std::string_view locale;
  // The first variable that is not empty decides, even if its value is then rejected below:
  // LC_ALL=C with LANG=de_DE still gives an empty list.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    locale = env(name);
    if (!locale.empty()) break;
  }
  std::vector<std::string> names;
  // An unset locale is empty and fails the first test. The last test covers names such as
  // "C.UTF-8". LANGUAGE is not looked at in any of these cases.
  if (!LocaleNameIsClean(locale) || locale == "C" || locale == "POSIX" || locale.starts_with("C.")) return names;
  std::string_view language = env("LANGUAGE");
  while (!language.empty()) {
    std::size_t colon = language.find(':');
    std::string_view one = language.substr(0, colon);
    // Empty or malformed pieces are skipped one by one and the rest of the list still counts.
    // LANGUAGE=de:fr with LANG=de_AT.UTF-8 gives de, fr, de_AT.UTF-8.
    if (LocaleNameIsClean(one)) names.emplace_back(one);
    if (colon == std::string_view::npos) break;
    language.remove_prefix(colon + 1);
  }
  names.emplace_back(locale);
  return names;
}

DesktopEntryRead ParseDesktopEntry(std::string_view text, const std::vector<std::string>& locales) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  DesktopEntryRead read;
  DesktopEntry& entry = read.entry;
  // Each locale variant in order of preference: a localized value's rank is its index.
  std::vector<std::string> wanted;
  // Flattens the locales into one ranking. For "de_AT.UTF-8" it is de_AT (0) and de (1), and the
  // key without a locale has rank 2, behind them all.
  for (const std::string& locale : locales)
    for (std::string& variant : LocaleVariants(locale)) wanted.push_back(std::move(variant));
  const std::size_t unlocalized = wanted.size();
  std::size_t nameRank = unlocalized, genericRank = unlocalized;
  std::vector<std::string_view> seen;
  // Keeps the best-ranked value whatever the order of the lines: with the ranks above, Name[de] is
  // replaced by a later Name[de_AT], but not by a later plain Name. The second condition lets the
  // plain key fill a field that still has its starting rank. At equal localized ranks the first
  // line stays.
  auto localized = [&](std::string& field, std::size_t& fieldRank, std::size_t rank, std::string_view value) {
    if (rank < fieldRank || (rank == unlocalized && fieldRank == unlocalized)) {
      fieldRank = rank;
      field = UnescapeDesktopValue(value);
    }
  };

  bool inEntry = false, sawGroup = false;
  std::size_t number = 0;
  // `start` ends up one past the size, which stops the loop. Text ending in a line break gives one
  // more, empty line, which is skipped.
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(start, end - start);
    start = end + 1;
    ++number;
    std::string_view line = Trim(raw);
    if (line.empty() || line.front() == '#') continue;
    auto bad = [&] {
      return Refused(DesktopEntryStage::BadLine, EINVAL, number);
    };
    if (line.front() == '[') {
      // Before any group has been seen, a broken header means the file is no desktop entry at all;
      // afterwards it is a bad line with a number.
      if (line.back() != ']') return sawGroup ? bad() : Refused(DesktopEntryStage::NotEntry, EINVAL);
      // Another group switches key reading off, and a repeated [Desktop Entry] switches it on
      // again, with `seen` still holding the keys from before.
      inEntry = line == kGroup;
      if (!sawGroup && !inEntry) break;  // the first group must be [Desktop Entry]
      sawGroup = true;
      continue;
    }
    if (!sawGroup) break;  // a key or other text before any group
    // Splits the raw line, since Trim has removed blanks that may end a value. This comes before
    // the inEntry test, so a malformed line in another group refuses the file as well.
    std::optional<KeyLine> key = SplitKeyLine(raw);
    if (!key) return bad();
    if (!inEntry) continue;
    std::string_view k = key->key, v = key->value;
    if (!key->locale.empty()) {
      std::size_t rank = 0;
      while (rank < unlocalized && wanted[rank] != key->locale) ++rank;
      // The locale must equal a wanted variant exactly; others are passed over. Of the localized
      // keys only the two names are used, so an Icon[de] has no effect.
      if (rank == unlocalized) continue;
      if (k == "Name") localized(entry.name, nameRank, rank, v);
      else if (k == "GenericName") localized(entry.genericName, genericRank, rank, v);
      continue;
    }
    bool duplicate = false;
    // Only keys without a locale get here, so Name[de] does not count as a duplicate of Name. The
    // first one counts even where its value is empty.
    for (std::string_view s : seen) duplicate = duplicate || s == k;
    if (duplicate) continue;
    seen.push_back(k);
    // Type is trimmed because it is compared as a whole word; ParseBool trims for the same reason.
    // The other values keep their trailing blanks.
    if (k == "Type") entry.type = UnescapeDesktopValue(Trim(v));
    else if (k == "Name") localized(entry.name, nameRank, unlocalized, v);
    else if (k == "GenericName") localized(entry.genericName, genericRank, unlocalized, v);
    else if (k == "Icon") entry.icon = UnescapeDesktopValue(v);
    else if (k == "Exec") {
      entry.exec = UnescapeDesktopValue(v);
      entry.hasExec = true;
    } else if (k == "TryExec") entry.tryExec = UnescapeDesktopValue(v);
    else if (k == "Path") entry.path = UnescapeDesktopValue(v);
    else if (k == "Terminal") entry.terminal = ParseBool(v);
    else if (k == "DBusActivatable") entry.dbusActivatable = ParseBool(v);
    else if (k == "NoDisplay") entry.noDisplay = ParseBool(v);
    else if (k == "Hidden") entry.hidden = ParseBool(v);
    else if (k == "StartupWMClass") entry.startupWMClass = UnescapeDesktopValue(v);
    else if (k == "StartupNotify") {
      entry.startupNotify = ParseBool(v);
      entry.hasStartupNotify = true;
    } else if (k == "MimeType") entry.mimeTypes = SplitList(v);
  }
  // Both breaks above end here, as does a text that holds only blanks and comments.
  if (!sawGroup) return Refused(DesktopEntryStage::NotEntry, EINVAL);
  return read;
}

DesktopEntryRead ReadDesktopEntry(const std::string& path, const std::vector<std::string>& locales) {
  DesktopEntryRead read;
  // The result is passed through both steps, which set its stage on failure; it is returned as it
  // is then, with an empty entry.
  UniqueFd fd = OpenRegular(path, read, true);
  if (!fd) return read;
  std::string text = ReadUpTo(fd.get(), kDesktopEntryMaxBytes, read, true);
  if (!read.ok()) return read;
  return ParseDesktopEntry(text, locales);
}

// Size is no obstacle here, since only the head is read. Keys are not checked, so a file can pass
// this test and still be refused by ReadDesktopEntry for a bad line.
bool IsDesktopEntryFile(const std::string& path) {
  DesktopEntryRead read;
  UniqueFd fd = OpenRegular(path, read, false);
  if (!fd) return false;
  // Comments before the group are allowed; a few kilobytes hold any that are real.
  std::string head = ReadUpTo(fd.get(), 16384, read, false);
  return read.ok() && FirstMeaningfulLine(head) == kGroup;
}

std::vector<std::string> ApplicationFolders() {
  std::vector<std::string> folders;
  const char* dataHome = Received("XDG_DATA_HOME");
  // HOME is looked at only when XDG_DATA_HOME gives no absolute folder. If neither does, the list
  // starts with the shared folders.
  if (dataHome && IsAbsoluteFolder(dataHome)) {
    folders.push_back(std::string(dataHome) + "/applications");
  } else if (const char* home = Received("HOME"); home && IsAbsoluteFolder(home)) {
    folders.push_back(std::string(home) + "/.local/share/applications");
  }
  const char* dataDirs = Received("XDG_DATA_DIRS");
  std::string_view dirs = dataDirs ? std::string_view(dataDirs) : kDefaultDataDirs;
  while (true) {
    const std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    // "/usr/share/" has lost its final slash by now and gives "/usr/share/applications". The root
    // is replaced by "" to give "/applications" without a doubled slash. Empty entries fail the
    // test for an absolute folder.
    if (IsAbsoluteFolder(dir)) folders.push_back(std::string(dir == "/" ? "" : dir) + "/applications");
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return folders;
}

bool IsDesktopFileIdName(std::string_view name) {
  return name.size() > kSuffix.size() && name.ends_with(kSuffix) && name.find('/') == std::string_view::npos;
}

std::string FindDesktopFileId(std::string_view id, const std::vector<std::string>& folders, bool* hidden) {
  // Set before any return, so the caller need not initialise it and gets a definite answer on
  // every path.
  if (hidden) *hidden = false;
  if (!IsDesktopFileIdName(id) || id.find('\0') != std::string_view::npos) return {};
  // In `folder`, `rest` is a file of that name, or a '-' in it stands for a subfolder.
  std::function<std::string(const std::string&, std::string_view)> find = [&](const std::string& folder,
                                                                              std::string_view rest) {
    std::string file = folder + "/" + std::string(rest);
    struct stat st{};
    if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return file;
    // Tries each '-' from left to right, the whole name having been tried first. "a-b-c.desktop"
    // is looked for as such, then as "b-c.desktop" in a/ (and from there in a/b/), then as
    // "c.desktop" in a-b/. Only existing subfolders are entered, and `rest` gets shorter each
    // time, so the recursion ends.
    for (std::size_t dash = rest.find('-'); dash != std::string_view::npos; dash = rest.find('-', dash + 1)) {
      std::string sub = folder + "/" + std::string(rest.substr(0, dash));
      // With the '-' in front, the subfolder's name would be empty and the search would enter the
      // same folder again.
      if (dash == 0 || stat(sub.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      if (std::string found = find(sub, rest.substr(dash + 1)); !found.empty()) return found;
    }
    return std::string();
  };
  for (const std::string& folder : folders) {
    std::string file = find(folder, id);
    if (file.empty()) continue;
    // The first level that has the ID decides: Hidden there deletes it for the levels below.
    DesktopEntryRead read = ReadDesktopEntry(file, {});
    // Only an entry that was read and says Hidden counts as deleted. A file that cannot be read or
    // parsed is still returned, and the folders after it are not searched.
    if (read.ok() && read.entry.hidden) {
      if (hidden) *hidden = true;
      return {};
    }
    return file;
  }
  return {};
}

std::string ApplicationIdOf(std::string_view path, const std::vector<std::string>& folders) {
  // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole path is the name.
  std::string_view id = path.substr(path.rfind('/') + 1);
  for (const std::string& folder : folders) {
    // Requiring the '/' right behind the folder keeps "/x/apps" from matching
    // "/x/apps2/foo.desktop". The size test comes first, so that the index is within the path and
    // something follows the slash. Below /usr/share/applications, "kde4/foo.desktop" becomes
    // "kde4-foo".
    if (path.size() > folder.size() + 1 && path.starts_with(folder) && path[folder.size()] == '/') {
      id = path.substr(folder.size() + 1);
      break;
    }
  }
  std::string name(id);
  if (std::string_view(name).ends_with(kSuffix) && name.size() > kSuffix.size()) name.resize(name.size() - kSuffix.size());
  for (char& c : name)
    if (c == '/') c = '-';
  return name;
}

std::string DesktopEntryReadReason(const DesktopEntryRead& read) {
  switch (read.stage) {
    case DesktopEntryStage::None: return {};
    case DesktopEntryStage::Open:
      if (read.error == ENOENT) return "no such file";
      return std::string("cannot be read: ") + std::strerror(read.error);
    case DesktopEntryStage::NotFile: return read.error == EISDIR ? "is a folder" : "is no regular file";
    // The size is written out here, so this text has to change together with
    // kDesktopEntryMaxBytes.
    case DesktopEntryStage::TooLarge: return "is too large for a desktop entry (over 1 MiB)";
    case DesktopEntryStage::Read: return std::string("cannot be read: ") + std::strerror(read.error);
    case DesktopEntryStage::NotEntry: return "is no desktop entry: no [Desktop Entry] group at its top";
    case DesktopEntryStage::BadLine:
      return "line " + std::to_string(read.line) + " is neither a group, a key nor a comment";
  }
  return {};
}

}  // namespace vlx32
