// Runs one settings access and prints its result, so tests can act as another user:
//   settings_helper save FILE VALUE    ->  "ok" (exit 0) or "fail ERRNO" (exit 1)
//   settings_helper load FILE DEFAULT  ->  the value loaded (exit 0)
//   settings_helper path               ->  the settings file this environment gives
// FILE "ENV" stands for that file, as the program finds it.
#include "settings/settings_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

int main(int argc, char** argv) {
  const std::filesystem::path fromEnvironment =
      vlx32::SettingsFilePath(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
  if (argc == 2 && std::strcmp(argv[1], "path") == 0) {
    std::fputs(fromEnvironment.c_str(), stdout);
    return 0;
  }
  if (argc != 4 || (std::strcmp(argv[1], "save") != 0 && std::strcmp(argv[1], "load") != 0)) {
    std::fprintf(stderr, "usage: settings_helper save|load FILE VALUE | path\n");
    return 2;
  }
  std::filesystem::path file = std::strcmp(argv[2], "ENV") == 0 ? fromEnvironment : argv[2];
  if (std::strcmp(argv[1], "load") == 0) {
    std::fputs(vlx32::LoadProgramPath(file, argv[3]).c_str(), stdout);
    return 0;
  }
  auto result = vlx32::SaveProgramPath(file, argv[3]);
  if (result.ok()) {
    std::puts("ok");
    return 0;
  }
  std::printf("fail %d\n", result.error);
  return 1;
}
