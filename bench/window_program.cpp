// The window program of bench/libexec_front.cpp: the windows' module linked into a
// program of its own, run for the platform its first argument names.
#include "launch/command_line.h"
#include "front/window_module.h"

extern "C" int vlx32_window_run(const vlx32::WindowStart* start);

int main(int argc, char** argv) {
  vlx32::TCommandLineStart run({});
  vlx32::WindowStart start{.run = &run, .argv0 = argv[0], .platform = argc > 1 ? argv[1] : ""};
  return vlx32_window_run(&start);
}
