// What a new session bus connection costs a launch: the scope's call on a connection
// opened for it, beside the same call on one connection kept for every round, in
// alternating rounds against a private bus and a manager that answers at once
// (tests/stand_ins/hostile_manager.py, "done"). A whole StartProgram through that manager on
// the kept connection runs alongside for scale. Prints medians, p90 and the ratio:
//   scope_bus_bench [ROUNDS]
#include "launch/launcher.h"
#include "launch/priority.h"
#include "launch/scope_client.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

pid_t Spawn(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  return posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) == 0 ? pid : -1;
}

void End(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

bool WaitFor(const fs::path& file) {
  for (int i = 0; i < 2000 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return fs::exists(file);
}

struct Figures {
  double median, p90;
};

Figures Of(std::vector<double> micros) {
  std::sort(micros.begin(), micros.end());
  auto at = [&](double f) { return micros[static_cast<std::size_t>(f * static_cast<double>(micros.size() - 1) + 0.5)]; };
  return {at(0.5), at(0.9)};
}

template <typename Step>
double Timed(Step step) {
  auto start = Clock::now();
  step();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 300;
  fs::path folder = fs::temp_directory_path() / ("vlx32-scope-bench-" + std::to_string(getpid()));
  fs::create_directories(folder);
  const std::string address = "unix:path=" + (folder / "bus").string();
  pid_t daemon = Spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address});
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  pid_t manager = -1;
  if (daemon > 0 && WaitFor(folder / "bus"))
    manager = Spawn({"/usr/bin/python3", VLX32_HOSTILE_MANAGER, "--log", "/dev/null", "--ready",
                     (folder / "ready").string(), "--mode", "done", "--job-ms", "0"});
  int status = 0;
  if (manager <= 0 || !WaitFor(folder / "ready")) {
    std::fprintf(stderr, "scope_bus_bench: the private bus or its manager did not start\n");
    status = 1;
  } else {
    const auto* normal = vlx32::FindPriorityClass(vlx32::CreationFlag(vlx32::PriorityClass::Normal));
    auto bound = [] { return Clock::now() + std::chrono::seconds(2); };
    vlx32::UserBus kept = vlx32::UserBus::Open(bound());
    std::vector<double> fresh, reused, start;
    int failures = 0;
    // The manager moves nothing, so every call ends "not in scope": the same steps
    // either way, which is what is compared.
    auto expected = [&](const vlx32::ScopeOutcome& outcome) {
      if (outcome.stage != vlx32::ScopeStage::NotInScope) ++failures;
    };
    for (int round = 0; round < rounds; ++round) {
      fresh.push_back(Timed([&] {
        vlx32::UserBus bus = vlx32::UserBus::Open(bound());
        expected(bus.MoveIntoScope(getpid(), "/bin/true", normal, bound()));
      }));
      reused.push_back(Timed([&] { expected(kept.MoveIntoScope(getpid(), "/bin/true", normal, bound())); }));
      start.push_back(Timed([&] {
        if (!vlx32::StartProgram("/bin/true", vlx32::CreationFlag(vlx32::PriorityClass::Normal))) ++failures;
      }));
      while (waitpid(-1, nullptr, WNOHANG) > 0) {
      }
    }
    Figures a = Of(fresh), b = Of(reused), c = Of(start);
    std::printf("scope call, new connection:   median %8.1f us  p90 %8.1f us\n", a.median, a.p90);
    std::printf("scope call, kept connection:  median %8.1f us  p90 %8.1f us\n", b.median, b.p90);
    std::printf("StartProgram through the bus: median %8.1f us  p90 %8.1f us\n", c.median, c.p90);
    std::printf("new / kept: %.2fx; the handshake is %.1f%% of a start\n", a.median / b.median,
                100.0 * (a.median - b.median) / c.median);
    std::printf("rounds=%d failures=%d\n", rounds, failures);
    status = failures == 0 ? 0 : 1;
  }
  End(manager);
  End(daemon);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return status;
}
