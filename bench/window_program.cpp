// The window program of bench/libexec_front.cpp: the windows' module linked into a
// program of its own, run for the platform its first argument names.
#include "launch/command_line.h"
#include "launch/window_calls.h"

extern "C" int vlx32_window_run(const WindowStart* start);

int main(int argc, char** argv) {
  vlx32::TCommandLineStart run({});
  const vlx32::WindowCalls calls(run, argv[0], argc > 1 ? argv[1] : "");
  return vlx32_window_run(&calls.Start());
}
