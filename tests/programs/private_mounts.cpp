// private_mounts COMMAND [ARGS...]: runs COMMAND in a mount namespace of its own whose
// mounts reach no other namespace, in a chroot too (where `unshare --mount
// --propagation private` fails, "/" being no mount point there).
#include "tests/support/requirements.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: private_mounts COMMAND [ARGS...]\n");
    return 2;
  }
  if (std::string why = vlx32::test::EnterPrivateMountNamespace(); !why.empty()) {
    std::fprintf(stderr, "private_mounts: %s\n", why.c_str());
    return 1;
  }
  execvp(argv[1], argv + 1);
  std::fprintf(stderr, "private_mounts: %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
