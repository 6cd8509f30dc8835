// Runs one settings access and prints its result, so tests can act as another user:
//   settings_helper save FILE VALUE    ->  "ok" (exit 0) or "fail ERRNO MESSAGE" (exit 1)
//   settings_helper load FILE DEFAULT  ->  the value loaded (exit 0)
#include "settings/settings_file.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 4 || (std::strcmp(argv[1], "save") != 0 && std::strcmp(argv[1], "load") != 0)) {
    std::fprintf(stderr, "usage: settings_helper save|load FILE VALUE\n");
    return 2;
  }
  if (std::strcmp(argv[1], "load") == 0) {
    std::fputs(vlx32::LoadProgramPath(argv[2], argv[3]).c_str(), stdout);
    return 0;
  }
  auto result = vlx32::SaveProgramPath(argv[2], argv[3]);
  if (result.ok()) {
    std::puts("ok");
    return 0;
  }
  std::printf("fail %d %s\n", result.error, result.message.c_str());
  return 1;
}
