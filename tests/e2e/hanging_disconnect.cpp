// Preloaded into vlx32: its own process's xcb_disconnect never returns, as a display
// connection whose teardown waits for ever; a child's (the display check's) works.
#include <dlfcn.h>
#include <unistd.h>

struct xcb_connection_t;

namespace {
const pid_t kStarter = getpid();
}

extern "C" void xcb_disconnect(xcb_connection_t* connection) {
  if (getpid() == kStarter) {
    while (true) pause();
  }
  using Disconnect = void (*)(xcb_connection_t*);
  reinterpret_cast<Disconnect>(dlsym(RTLD_NEXT, "xcb_disconnect"))(connection);
}
