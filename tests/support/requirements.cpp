#include "tests/support/requirements.h"

#include "core/unique_fd.h"
#include "tests/support/probe_support.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vlx32::test {
namespace fs = std::filesystem;
namespace {

std::uint64_t EffectiveCapabilities() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("CapEff:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  return 0;
}

// Whether a child forked from here gets through `attempt` (raw system calls only).
bool ChildManages(bool (*attempt)()) {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) _exit(attempt() ? 0 : 1);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A user namespace may grant the capabilities but map no other uid.
bool BecomesNobody() {
  return syscall(SYS_setgroups, 0, nullptr) == 0 &&
         syscall(SYS_setresgid, kNobody, kNobody, kNobody) == 0 &&
         syscall(SYS_setresuid, kNobody, kNobody, kNobody) == 0;
}

bool MakesMountNamespace() { return syscall(SYS_unshare, CLONE_NEWNS) == 0; }

struct Needs {
  std::vector<std::pair<int, const char*>> capabilities;
  bool (*attempt)() = nullptr;  // tried once the capabilities are there
  const char* attemptFailed = "";
  const char* tool = nullptr;   // a program the tests run for it
};

Needs NeedsOf(Right right) {
  switch (right) {
    case Right::BecomeOtherUsers:
      return {{{CAP_SETUID, "CAP_SETUID"}, {CAP_SETGID, "CAP_SETGID"}}, BecomesNobody,
              "the kernel refuses to make it nobody", "/usr/bin/setpriv"};
    case Right::GiveFilesAway:
      return {{{CAP_CHOWN, "CAP_CHOWN"}, {CAP_FOWNER, "CAP_FOWNER"}}};
    case Right::RaiseClasses:
      return {{{CAP_SYS_NICE, "CAP_SYS_NICE"}}};
    case Right::SysAdmin:
      return {{{CAP_SYS_ADMIN, "CAP_SYS_ADMIN"}}, MakesMountNamespace, "the kernel refuses it a mount namespace"};
  }
  return {};
}

std::optional<std::string> Probe(Right right) {
  const Needs needs = NeedsOf(right);
  const std::uint64_t has = EffectiveCapabilities();
  std::string missing;
  for (const auto& [bit, name] : needs.capabilities)
    if (!(has & (std::uint64_t{1} << bit))) missing += (missing.empty() ? "" : ", ") + std::string(name);
  if (!missing.empty()) return "this process lacks " + missing;
  if (needs.tool && access(needs.tool, X_OK) != 0) return std::string("no ") + needs.tool;
  if (needs.attempt && !ChildManages(needs.attempt)) return needs.attemptFailed;
  return std::nullopt;
}

// Why this process lacks `right`, or nullopt; probed once per process, on first use
// from whichever thread.
const std::optional<std::string>& Lacks(Right right) {
  static_assert(static_cast<int>(Right::SysAdmin) == 3, "one entry per right, in their order");
  static const std::array<std::optional<std::string>, 4> found = {
      Probe(Right::BecomeOtherUsers), Probe(Right::GiveFilesAway), Probe(Right::RaiseClasses),
      Probe(Right::SysAdmin)};
  return found.at(static_cast<std::size_t>(right));
}

}  // namespace

std::string Unmet(std::initializer_list<Right> rights, std::string_view purpose) {
  std::string why;
  for (Right right : rights)
    if (const auto& lacking = Lacks(right)) why += (why.empty() ? "" : "; ") + *lacking;
  if (why.empty()) return "";
  return "needs root: " + std::string(purpose) + " (" + why + ")";
}

bool Has(std::initializer_list<Right> rights) { return Unmet(rights, "").empty(); }

std::string EnterPrivateMountNamespace() {
  auto failed = [](const std::string& step) { return step + ": " + std::strerror(errno); };
  if (unshare(CLONE_NEWNS) != 0) return failed("unshare --mount");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) return "";
  if (errno != EINVAL) return failed("mount --make-rprivate /");

  // A chroot: this namespace's copy of the chroot's folder, and where this process is in it.
  std::error_code error;
  const fs::path cwd = fs::current_path(error);
  UniqueFd inside(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!inside) return failed("open /");
  // A chroot into a folder below leaves the working folder outside the root, from
  // where ".." climbs to the namespace's own root.
  if (chdir("/") != 0) return failed("chdir /");
  bool below = false;
  for (const char* folder : {"/usr", "/tmp", "/dev", "/etc"}) below = below || chroot(folder) == 0;
  if (!below) return failed("chroot below /");
  for (struct stat here{}, up{};;) {
    if (stat(".", &here) != 0 || stat("..", &up) != 0) return failed("stat ..");
    if (here.st_dev == up.st_dev && here.st_ino == up.st_ino) break;
    if (chdir("..") != 0) return failed("chdir ..");
  }
  if (chroot(".") != 0) return failed("chroot to the namespace's root");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return failed("mount --make-rprivate / of the namespace");

  // Back, into the chroot's folder bound onto itself: "/" is a mount point there.
  const std::string link = "/proc/self/fd/" + std::to_string(inside.get());
  char folder[PATH_MAX];
  ssize_t length = readlink(link.c_str(), folder, sizeof folder - 1);
  if (length <= 0) return failed("readlink " + link);
  folder[length] = '\0';
  if (mount(link.c_str(), link.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
    return failed("mount --rbind the chroot onto itself");
  // By its path, so the walk steps onto the mount just made.
  if (chdir(folder) != 0 || chroot(".") != 0) return failed(std::string("chroot ") + folder);
  if (chdir(cwd.empty() ? "/" : cwd.c_str()) != 0 && chdir("/") != 0) return failed("chdir back");
  return "";
}

}  // namespace vlx32::test
