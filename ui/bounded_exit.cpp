#include "ui/bounded_exit.h"

#include <cstdio>
#include <system_error>
#include <thread>

#include <unistd.h>

namespace vlx32 {

int EndWithinTeardownBound(int status) {
  try {
    std::thread([status] {
      std::this_thread::sleep_for(kTeardownBound);
      std::fflush(nullptr);
      _exit(status);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the teardown goes unbounded, as it would anyway.
  }
  return status;
}

}  // namespace vlx32
