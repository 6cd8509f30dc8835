// map_timer TIMEOUT_MS COMMAND [ARGS...]
// On $DISPLAY (an X server with no window manager): takes CLOCK_MONOTONIC just
// before exec'ing COMMAND, waits until a top-level window of it is mapped (a
// MapNotify on the root window), prints the difference in microseconds and ends
// COMMAND and what it started. Exit status 2 when no window was mapped in time.
#include "bench/bench_env.h"

#include <xcb/xcb.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>

int main(int argc, char** argv) {
  using namespace vlx32::bench;
  if (argc < 3) {
    std::fprintf(stderr, "usage: map_timer TIMEOUT_MS COMMAND [ARGS...]\n");
    return 64;
  }
  int timeoutMs = std::atoi(argv[1]);
  xcb_connection_t* x = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(x)) {
    std::fprintf(stderr, "map_timer: no X display\n");
    return 1;
  }
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
  std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(x, root, XCB_CW_EVENT_MASK, &mask);
  xcb_flush(x);
  xcb_get_input_focus_reply(x, xcb_get_input_focus(x), nullptr);  // the mask is in place
  auto* start = static_cast<std::int64_t*>(
      mmap(nullptr, sizeof(std::int64_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (start == MAP_FAILED) return 1;
  pid_t child = fork();
  if (child == 0) {
    setpgid(0, 0);  // so that the end reaches whatever COMMAND started
    *start = MonotonicNs();
    execvp(argv[2], argv + 2);
    _exit(127);
  }
  if (child < 0) return 1;
  int status = 2;
  std::int64_t deadline = MonotonicNs() + std::int64_t{timeoutMs} * 1'000'000;
  pollfd wait{xcb_get_file_descriptor(x), POLLIN, 0};
  while (status == 2) {
    xcb_generic_event_t* event;
    while ((event = xcb_poll_for_event(x))) {
      if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY && status == 2) {
        std::printf("%.1f\n", static_cast<double>(MonotonicNs() - *start) / 1e3);
        status = 0;
      }
      std::free(event);
    }
    if (status == 0) break;
    int left = static_cast<int>((deadline - MonotonicNs()) / 1'000'000);
    if (left <= 0 || xcb_connection_has_error(x)) break;
    if (poll(&wait, 1, left) < 0 && errno != EINTR) break;
  }
  kill(-child, SIGKILL);
  waitpid(child, nullptr, 0);
  xcb_disconnect(x);
  return status;
}
