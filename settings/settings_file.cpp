#include "settings/settings_file.h"

#include "core/deadline_io.h"
#include "core/unique_fd.h"

#include <cerrno>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace vlx32 {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxSymlinkHops = 40;  // as the kernel's own limit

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
  return io::ReadToEnd(fd, out, kSettingsFileMaxSize).error;
}

// 0 when `st` belongs to the user the save runs as, else EPERM: root must not leave
// its own files in a user's folder.
int OwnedByUs(const struct stat& st) { return st.st_uid == ::geteuid() ? 0 : EPERM; }

// 0 when a link may be followed: ours or root's, else EPERM. The kernel's
// protected_symlinks rule, applied on the whole way and not only in sticky folders,
// so that no user can lead root's save to a file of root's.
int LinkWeMayFollow(const struct stat& st) { return st.st_uid == ::geteuid() || st.st_uid == 0 ? 0 : EPERM; }

struct Resolved {
  fs::path path;               // `file` with every link on the way followed
  bool followedLink = false;
};

// Resolves the absolute `file` one name at a time, as the kernel does, following
// only links LinkWeMayFollow allows. From the first name that does not exist on, the
// rest is taken as it stands (it will be created).
int ResolveLinks(const fs::path& file, Resolved& out) {
  std::vector<fs::path> todo;  // names still to walk, the next one last
  const fs::path names = file.relative_path();
  todo.assign(std::make_reverse_iterator(names.end()), std::make_reverse_iterator(names.begin()));
  fs::path done = "/";
  int hops = 0;
  while (!todo.empty()) {
    fs::path name = todo.back();
    todo.pop_back();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      done = done.parent_path();
      continue;
    }
    fs::path next = done / name;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT) return errno;
      for (auto rest = todo.rbegin(); rest != todo.rend(); ++rest) next /= *rest;
      out.path = next;
      return 0;
    }
    if (!S_ISLNK(st.st_mode)) {
      done = next;
      continue;
    }
    if (int error = LinkWeMayFollow(st)) return error;
    if (++hops > kMaxSymlinkHops) return ELOOP;
    std::error_code ec;
    fs::path target = fs::read_symlink(next, ec);
    if (ec) return ec.value();
    out.followedLink = true;
    if (target.is_absolute()) done = "/";
    const fs::path parts = target.relative_path();
    todo.insert(todo.end(), std::make_reverse_iterator(parts.end()), std::make_reverse_iterator(parts.begin()));
  }
  out.path = done;
  return 0;
}

// Creates `dir` and its missing parents, each only inside a folder of our own. Mode
// 0700, as the XDG base directory rules ask for a config folder made on first write:
// it may hold other programs' secrets.
int MakeFolders(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  fs::path parent = dir.parent_path();
  if (parent.empty() || parent == dir) return ENOENT;
  if (int error = MakeFolders(parent)) return error;
  if (::stat(parent.c_str(), &st) != 0) return errno;
  if (int error = OwnedByUs(st)) return error;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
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
void RemoveStaleTemporaries(int dir, const std::string& name) {
  int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* folder = ::fdopendir(listing);
  if (!folder) {
    ::close(listing);
    return;
  }
  while (dirent* entry = ::readdir(folder)) {
    if (IsTemporaryOf(entry->d_name, name)) ::unlinkat(dir, entry->d_name, 0);
  }
  ::closedir(folder);
}

// A new file in `dir`, created exclusively; 0 or an errno.
int CreateTemporary(int dir, const std::string& name, mode_t mode, UniqueFd& fd, std::string& temporary) {
  auto seed = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary = TemporaryPrefix(name) + std::to_string(::getpid()) + "-" + std::to_string(seed + attempt);
    int raw = ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (raw >= 0) {
      fd.Reset(raw);
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

// Reads a list or value of extended attributes, retrying while it grows; the size or -1.
template <typename Read>
ssize_t ReadGrowing(std::string& out, Read read) {
  for (;;) {
    ssize_t size = read(nullptr, 0);
    if (size < 0) return -1;
    out.resize(static_cast<std::size_t>(size));
    size = read(out.data(), out.size());
    if (size >= 0 || errno != ERANGE) {
      if (size >= 0) out.resize(static_cast<std::size_t>(size));
      return size;
    }
  }
}

// Copies the access ACL and the user.* attributes, so a save takes away no reader the
// owner granted and no tag a file manager set; 0 or an errno. Other namespaces are
// the system's (security labels, capabilities) and come from the folder instead.
int CopyAttributes(int from, int to) {
  std::string names;
  if (ReadGrowing(names, [from](char* buffer, std::size_t size) { return ::flistxattr(from, buffer, size); }) < 0)
    return errno == ENOTSUP ? 0 : errno;
  for (std::size_t at = 0; at < names.size(); at += std::char_traits<char>::length(names.c_str() + at) + 1) {
    const char* name = names.c_str() + at;
    std::string_view view(name);
    if (view != "system.posix_acl_access" && !view.starts_with("user.")) continue;
    std::string value;
    if (ReadGrowing(value, [from, name](char* buffer, std::size_t size) {
          return ::fgetxattr(from, name, buffer, size);
        }) < 0) {
      if (errno == ENODATA) continue;  // removed since the listing
      return errno;
    }
    if (::fsetxattr(to, name, value.data(), value.size(), 0) != 0) return errno;
  }
  return 0;
}

// Takes the lock in `lock`, waiting at most kSettingsLockWait; 0 or an errno.
int LockWithin(int lock) {
  auto deadline = std::chrono::steady_clock::now() + kSettingsLockWait;
  for (;;) {
    if (::flock(lock, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK && errno != EINTR) return errno;
    if (std::chrono::steady_clock::now() >= deadline) return ETIMEDOUT;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The read-modify-write inside `dir`, with the lock already held; 0 or an errno.
int RewriteLocked(int dir, const std::string& name, std::string_view section, std::string_view key,
                  std::string_view value) {
  std::string text;
  struct stat old {};
  // O_RDWR, not O_RDONLY: a file the user may not write is refused as it would be by
  // an in-place writer, although the folder would let rename() replace it.
  // O_NONBLOCK keeps a FIFO in the file's place from hanging the open; O_NOFOLLOW a
  // link put there since its links were checked from being followed.
  UniqueFd in(::openat(dir, name.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW));
  if (in) {
    if (int error = ReadCapped(in.get(), text)) return error;
    if (::fstat(in.get(), &old) != 0) return errno;
  } else if (errno != ENOENT) {
    return errno;
  }

  auto updated = ReplaceIniValue(text, section, key, value);
  if (!updated) return EINVAL;

  // A new file is created 0666 so the kernel applies the umask, as for any editor's
  // file; an existing one gets its own mode (and owner, where allowed) back below.
  UniqueFd out;
  std::string temporary;
  if (int error = CreateTemporary(dir, name, in ? 0600 : 0666, out, temporary)) return error;
  auto fail = [&](int error) {
    out.Reset();
    ::unlinkat(dir, temporary.c_str(), 0);
    return error;
  };
  if (in) {
    // Giving the file away is only possible as root; for anyone else it fails harmlessly.
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
      [[maybe_unused]] int ignored = ::fchown(out.get(), old.st_uid, old.st_gid);
    }
    if (::fchmod(out.get(), old.st_mode & 07777) != 0) return fail(errno);
    // After the mode: setting an ACL sets the group bits from its mask.
    if (int error = CopyAttributes(in.get(), out.get())) return fail(error);
    in.Reset();
  }
  if (int error = io::WriteFull(out.get(), *updated).error) return fail(error);
  if (::fsync(out.get()) != 0) return fail(errno);
  if (int error = out.Close()) return fail(error);
  if (::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) return fail(errno);

  // Make the rename itself durable. The new file is in place already, so a failure
  // here is not reported: the old file is gone, and saying otherwise would be wrong.
  ::fsync(dir);
  return 0;
}

int Save(const fs::path& file, std::string_view section, std::string_view key, std::string_view value) {
  // A relative path would land wherever the current folder is, which Browse moves.
  if (!file.empty() && !file.is_absolute()) return EINVAL;
  // Checked before anything is touched, so a bad value creates no folder or lock file.
  if (!IsStorableValue(value)) return EINVAL;
  if (LoadIniValue(file, section, key) == value) return 0;
  if (file.empty()) return ENOENT;

  Resolved target;
  if (int error = ResolveLinks(file, target)) return error;
  fs::path folder = target.path.parent_path();
  // Folders are made only where no link led: a link's target folder that is missing
  // may be an unmounted drive, and is not ours to create.
  if (!target.followedLink) {
    if (int error = MakeFolders(folder)) return error;
  }
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return errno;
  struct stat st {};
  const std::string name = target.path.filename().string();
  // Only a regular file is rewritten, so nothing is ever made beside anything else:
  // a link to /dev/null must not leave root's lock file in /dev.
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode)) return EINVAL;
  } else if (errno != ENOENT) {
    return errno;
  }
  if (::fstat(dir.get(), &st) != 0) return errno;
  if (int error = OwnedByUs(st)) return error;

  // The lock lives in a file of its own: rename() puts a new inode in the data file's
  // place, so a lock on the data file would be on the old inode and a waiting
  // writer would then read and replace a file that is already stale. O_NONBLOCK: a
  // FIFO in its place must not hang the open.
  UniqueFd lock(::openat(dir.get(), ("." + name + ".lock").c_str(),
                         O_RDONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666));
  if (!lock) return errno;
  if (::fstat(lock.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  if (int error = LockWithin(lock.get())) return error;
  RemoveStaleTemporaries(dir.get(), name);
  return RewriteLocked(dir.get(), name, section, key, value);
}

}  // namespace

fs::path SettingsFilePath(const char* xdgConfigHome, const char* home) {
  if (xdgConfigHome && xdgConfigHome[0] == '/') return fs::path(xdgConfigHome) / kSettingsFileName;
  std::string homeFolder = home ? home : "";
  if (!homeFolder.starts_with('/')) {
    homeFolder.clear();
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
      homeFolder = found->pw_dir;
  }
  if (!homeFolder.starts_with('/')) return {};
  return fs::path(homeFolder) / ".config" / kSettingsFileName;
}

std::string LoadIniValue(const fs::path& file, std::string_view section, std::string_view key,
                         std::string_view defaultValue) {
  if (file.empty()) return std::string(defaultValue);
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  std::string text;
  if (!fd || ReadCapped(fd.get(), text) != 0) return std::string(defaultValue);
  auto value = FindIniValue(text, section, key);
  // A NUL cannot be part of a path; such a file is garbage, not settings.
  if (!value || value->find('\0') != std::string::npos) return std::string(defaultValue);
  return *value;
}

std::string LoadProgramPath(const fs::path& file, std::string_view defaultValue) {
  return LoadIniValue(file, kSettingsSection, kProgramKey, defaultValue);
}

SaveResult SaveIniValue(const fs::path& file, std::string_view section, std::string_view key,
                        std::string_view value) {
  return {Save(file, section, key, value), file};
}

SaveResult SaveProgramPath(const fs::path& file, std::string_view programPath) {
  return SaveIniValue(file, kSettingsSection, kProgramKey, programPath);
}

}  // namespace vlx32
