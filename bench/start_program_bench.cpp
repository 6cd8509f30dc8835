// How long StartProgram takes inside a process the size of a running vlx32: vlx32's
// main window shown in a QApplication, grown to $BENCH_TARGET_RSS_KB of touched
// memory when that is more, since fork's cost grows with the memory it must map. Each call is timed on its own
// so median and p99 come out as counters; posix_spawn of the same program runs
// alongside as the reference. The started program is $BENCH_PROGRAM.
#include "launch/launcher.h"
#include "launch/priority.h"

#include "bench/offscreen_main_window.h"

#include <QApplication>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

std::string Program() {
  const char* program = std::getenv("BENCH_PROGRAM");
  return program ? program : "/bin/true";
}

long StatusKb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  std::size_t length = std::strlen(field);
  while (std::getline(status, line))
    if (line.compare(0, length, field) == 0) return std::atol(line.c_str() + length + 1);
  return 0;
}

// The launched programs are orphans that are re-parented to us (a subreaper), so
// they are reaped here rather than piling up as zombies under an init that does not.
void ReapFinished() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

template <typename Start>
void TimeEachCall(benchmark::State& state, Start start) {
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(state.max_iterations));
  std::size_t failures = 0;
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    bool ok = start();
    auto end = std::chrono::steady_clock::now();
    micros.push_back(std::chrono::duration<double, std::micro>(end - begin).count());
    if (!ok) ++failures;
    ReapFinished();
  }
  std::sort(micros.begin(), micros.end());
  auto at = [&](double fraction) {
    return micros[static_cast<std::size_t>(fraction * static_cast<double>(micros.size() - 1) + 0.5)];
  };
  state.counters["median_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["failures"] = static_cast<double>(failures);
  state.counters["rss_kb"] = static_cast<double>(StatusKb("VmRSS:"));
}

void BM_StartProgramNormal(benchmark::State& state) {
  std::string program = Program();
  TimeEachCall(state, [&] {
    return vlx32::StartProgram(program, vlx32::CreationFlag(vlx32::PriorityClass::Normal));
  });
}

void BM_StartProgramIdle(benchmark::State& state) {
  std::string program = Program();
  TimeEachCall(state, [&] {
    return vlx32::StartProgram(program, vlx32::CreationFlag(vlx32::PriorityClass::Idle));
  });
}

// One fork and an exec, reported through a close-on-exec pipe: the launcher's
// shape with one fork instead of two.
void BM_ForkExec(benchmark::State& state) {
  std::string program = Program();
  TimeEachCall(state, [&] {
    char* argv[] = {program.data(), nullptr};
    int status[2];
    if (pipe2(status, O_CLOEXEC) != 0) return false;
    pid_t pid = fork();
    if (pid == 0) {
      execve(program.c_str(), argv, environ);
      _exit(127);
    }
    close(status[1]);
    char byte;
    while (read(status[0], &byte, 1) < 0 && errno == EINTR) {
    }
    close(status[0]);
    return pid > 0;
  });
}

void BM_PosixSpawn(benchmark::State& state) {
  std::string program = Program();
  TimeEachCall(state, [&] {
    char* argv[] = {program.data(), nullptr};
    pid_t pid;
    return posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) == 0;
  });
}

}  // namespace

int main(int argc, char** argv) {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  vlx32::bench::OffscreenMainWindow window(argv[0], "vlx32-bench-start.ini");
  TfrmMain& frmMain = window.FMain;
  frmMain.show();
  for (int i = 0; i < 20; ++i) QApplication::processEvents();

  long missingKb = std::atol(std::getenv("BENCH_TARGET_RSS_KB") ? std::getenv("BENCH_TARGET_RSS_KB") : "0") -
                   StatusKb("VmRSS:");
  std::unique_ptr<char[]> ballast;
  if (missingKb > 0) {
    ballast = std::make_unique<char[]>(static_cast<std::size_t>(missingKb) * 1024);
    std::memset(ballast.get(), 1, static_cast<std::size_t>(missingKb) * 1024);
    benchmark::DoNotOptimize(ballast.get());
  }

  const auto calls = std::max(10L, std::atol(std::getenv("BENCH_CALLS") ? std::getenv("BENCH_CALLS") : "300"));
  benchmark::RegisterBenchmark("StartProgram/Normal", BM_StartProgramNormal)->Iterations(calls);
  benchmark::RegisterBenchmark("StartProgram/Idle", BM_StartProgramIdle)->Iterations(calls);
  benchmark::RegisterBenchmark("fork+exec", BM_ForkExec)->Iterations(calls);
  benchmark::RegisterBenchmark("posix_spawn", BM_PosixSpawn)->Iterations(calls);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
