/*
 * Turns the executable's own path into the module's path, loads that module and passes control to
 * its entry function. RunWindow reports each failure before that call through `why`, which must
 * not be null; after it, the result is the entry's own.
 */
#include "front/window_module.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#ifndef VLX32_MODULE_FROM_BINDIR
#define VLX32_MODULE_FROM_BINDIR "../lib/vlx32"
#endif
#ifndef VLX32_WINDOW_TOKEN
#error "VLX32_WINDOW_TOKEN: the build names the boundary's hash"
#endif

namespace vlx32 {
namespace {

constexpr const char* kModuleFile = "vlx32-window.so";

bool IsFile(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string WindowModulePath() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return {};
  std::filesystem::path folder = self.parent_path();
  if (IsFile(folder / "CMakeCache.txt")) return folder / kModuleFile;
  // With the default folder, /usr/bin/vlx32 gives /usr/bin/../lib/vlx32/vlx32-window.so,
  // normalized to /usr/lib/vlx32/vlx32-window.so.
  return (folder / VLX32_MODULE_FROM_BINDIR / kModuleFile).lexically_normal();
}

std::optional<int> RunWindow(const WindowStart& start, std::string* why) {
  std::string path = WindowModulePath();
  if (path.empty()) {
    *why = "cannot find the window module: /proc/self/exe cannot be read";
    return std::nullopt;
  }
  // RTLD_NOW makes an unresolved function fail here, where it can still be reported, not at its
  // first call.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    // dlerror clears its message when read, so it is called once.
    const char* error = dlerror();
    *why = std::string("cannot load the window module: ") + (error ? error : path);
    return std::nullopt;
  }
  // dlsym yields the address of the module's string pointer, hence the second indirection.
  auto* build = static_cast<const char* const*>(dlsym(module, VLX32_WINDOW_BUILD_NAME));
  auto entry = reinterpret_cast<WindowEntry>(dlsym(module, VLX32_WINDOW_ENTRY_NAME));
  if (!build || !*build || std::strcmp(*build, VLX32_WINDOW_TOKEN) != 0 || !entry) {
    *why = path + ": not the window module of this vlx32 (" VLX32_WINDOW_TOKEN ")";
    return std::nullopt;
  }
  return entry(&start);
}

}  // namespace vlx32
