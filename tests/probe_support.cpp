#include "tests/probe_support.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vlx32::test {

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "vlx32-test-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so afterwards pattern holds the real folder name.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  FPath = pattern;
}

ScratchDir::~ScratchDir() {
  // With an error code remove_all reports failure there; an exception leaving a destructor would
  // end the test program.
  std::error_code ignored;
  fs::remove_all(FPath, ignored);
}

void DirectProbeTo(const fs::path& file) { setenv("VLX32_PROBE_OUT", file.c_str(), 1); }

std::optional<ProbeReport> WaitForReport(const fs::path& file, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The probe renames its finished report into place, so a file that exists is complete. One left
  // by an earlier launch would be taken at once; remove it before launching again.
  while (!fs::exists(file)) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ProbeReport report;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first '=' only: "argv1=a=b" gives key "argv1" and value "a=b".
    auto eq = line.find('=');
    if (eq != std::string::npos) report[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return report;
}

std::optional<int> GroupNice(const ProbeReport& report) {
  auto it = report.find("autogroup");
  if (it == report.end()) return std::nullopt;
  auto pos = it->second.find(" nice ");
  if (pos == std::string::npos) return std::nullopt;
  return std::stoi(it->second.substr(pos + 6));
}

bool MayUseRealTime(int priority) {
  sched_param param{};
  param.sched_priority = priority;
  int old = sched_getscheduler(0);
  sched_param oldParam{};
  sched_getparam(0, &oldParam);
  // Permission is found by trying: the calling thread really becomes SCHED_RR for a moment, then
  // gets its old policy and priority back.
  if (sched_setscheduler(0, SCHED_RR, &param) != 0) return false;
  sched_setscheduler(0, old, &oldParam);
  return true;
}

int UnreapedChildren() {
  // The main thread's id equals the process id, so this lists the children that thread started.
  std::ifstream children("/proc/self/task/" + std::to_string(getpid()) + "/children");
  int count = 0;
  std::string pid;
  while (children >> pid) ++count;
  return count;
}

void WriteFile(const fs::path& file, const std::string& text, fs::perms perms) {
  {
    std::ofstream out(file, std::ios::binary);
    out << text;
  }
  // Set after the stream has closed, so a mode without write permission cannot hinder the writing;
  // unlike a mode given at creation, it is not cut by the umask.
  fs::permissions(file, perms);
}

}  // namespace vlx32::test
