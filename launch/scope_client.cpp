#include "launch/scope_client.h"

#include "core/deadline_io.h"
#include "core/report.h"
#include "core/unique_fd.h"
#include "core/visible.h"
#include "launch/own_environment.h"
#include "launch/sd_bus_library.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vlx32 {
namespace {

using Clock = std::chrono::steady_clock;

// Whether the bus's peer `pid` (SO_PEERCRED's) lives in this process's PID namespace,
// where the manager beside it reads a pid as this process means it. 0 is a peer this
// namespace cannot see (an outer one); a visible one may still be in an inner
// namespace. Where its namespace cannot be read, the pid it has here is believed.
bool InThisPidNamespace(pid_t pid) {
  if (pid <= 0) return false;
  auto pidNamespace = [](const std::string& process) {
    char target[64];
    ssize_t n = readlink(("/proc/" + process + "/ns/pid").c_str(), target, sizeof target);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
  };
  std::string own = pidNamespace("self"), peers = pidNamespace(std::to_string(pid));
  return own.empty() || peers.empty() || own == peers;
}

}  // namespace

UserBus::~UserBus() = default;

bool UserBus::open() const { return FBus && SdBus().sd_bus_is_open(FBus.get()) > 0; }

void UserBus::Drain(Clock::time_point deadline) {
  while (open() && io::TimeLeft(deadline).count() > 0 && SdBus().sd_bus_process(FBus.get(), nullptr) > 0) {
  }
}

UserBus UserBus::Open(Clock::time_point deadline) {
  UserBus bus;
  // As glibc's secure_getenv: a set-id process takes nothing from its environment.
  if (geteuid() != getuid() || getegid() != getgid()) {
    bus.FStage = ScopeStage::Rights;
    bus.FError = EPERM;
    return bus;
  }
  auto variable = [](const char* name) -> std::optional<std::string_view> {
    const char* value = ReceivedValue(name);
    return value ? std::optional<std::string_view>(value) : std::nullopt;
  };
  std::vector<BusSocket> sockets = SessionBusSockets(variable("DBUS_SESSION_BUS_ADDRESS"), variable("XDG_RUNTIME_DIR"));
  if (sockets.empty()) {
    bus.FStage = ScopeStage::Address;
    bus.FError = ENOENT;
    return bus;
  }
  UniqueFd connected;
  bus.FError = ENOENT;
  for (const BusSocket& socket : sockets) {
    auto left = io::TimeLeft(deadline);
    if (left.count() == 0) {
      bus.FError = ETIMEDOUT;
      break;
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
      bus.FError = errno;
      break;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::size_t offset = socket.abstract ? 1 : 0;
    std::memcpy(address.sun_path + offset, socket.name.data(), socket.name.size());
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + socket.name.size() +
                                         (socket.abstract ? 0 : 1));
    // Blocking, so a listener whose backlog is full holds the connect for the time
    // left, and no longer.
    timeval timeout{.tv_sec = static_cast<time_t>(left.count() / 1'000'000),
                    .tv_usec = static_cast<suseconds_t>(left.count() % 1'000'000)};
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    int r;
    while ((r = connect(fd.get(), reinterpret_cast<sockaddr*>(&address), length)) != 0 && errno == EINTR &&
           io::TimeLeft(deadline).count() > 0) {
    }
    if (r != 0) {
      bus.FError = errno == EAGAIN || errno == EINPROGRESS ? ETIMEDOUT : errno;
      continue;
    }
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != geteuid()) {
      bus.FStage = ScopeStage::Rights;
      bus.FError = EPERM;
      return bus;
    }
    if (!InThisPidNamespace(peer.pid)) {
      bus.FStage = ScopeStage::PidNamespace;
      bus.FError = ESRCH;
      return bus;
    }
    connected = std::move(fd);
    break;
  }
  if (!connected) {
    bus.FStage = ScopeStage::NoBus;
    return bus;
  }
  timeval none{};
  setsockopt(connected.get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);

  // The library only now, with a bus to speak to. Without it the start goes on as on
  // a desktop without systemd, and the debug line names the loader's reason.
  std::string why;
  if (!LoadSdBus(&why)) {
    bus.FStage = ScopeStage::NoBus;
    bus.FError = ELIBACC;
    bus.FWhy = std::move(why);
    return bus;
  }
  sd_bus* raw = nullptr;
  int r = SdBus().sd_bus_new(&raw);
  BusConnection owned(raw);
  if (r >= 0 && (r = SdBus().sd_bus_set_fd(raw, connected.get(), connected.get())) >= 0) connected.Release();
  if (r >= 0) r = SdBus().sd_bus_set_bus_client(raw, 1);
  if (r >= 0) r = SdBus().sd_bus_negotiate_fds(raw, 0);
  if (r >= 0) r = SdBus().sd_bus_start(raw);
  if (r < 0) {
    bus.FStage = ScopeStage::NoBus;
    bus.FError = -r;
    return bus;
  }
  bus.FBus = std::move(owned);
  bus.FStage = ScopeStage::None;
  bus.FError = 0;
  return bus;
}

ScopeOutcome UserBus::MoveIntoScope(pid_t pid, std::string_view programPath, const PriorityClassInfo* info,
                                    Clock::time_point deadline, std::unique_ptr<ScopeFollower>* follower) {
  ScopeOutcome outcome;
  if (!FBus) {
    outcome.stage = FStage == ScopeStage::None ? ScopeStage::NoBus : FStage;
    outcome.error = FError;
    outcome.errorName = FWhy;
    return outcome;
  }
  sd_bus* bus = FBus.get();
  ScopeAsk asked = AskFor(info);
  const std::string description = ScopeDescription(programPath, info);
  const std::string unique = std::to_string(pid);
  // The call may still be answered after the deadline, while a follower waits.
  const Clock::time_point callDeadline = follower ? deadline + kLateScopeBound : deadline;

  // Each refusal takes one step down StepDown's ladder, so this ends in a few calls.
  for (;;) {
    outcome = {};
    outcome.unit = ScopeUnitName(
        programPath, asked.renamed ? unique + "_" + std::to_string(Clock::now().time_since_epoch().count()) : unique);
    outcome.cpuIdle = asked.cpuIdle;
    auto call = std::make_unique<ScopeCall>(outcome.unit);
    int r = call->Send(bus, description, pid, asked, deadline, callDeadline);
    if (r >= 0) r = call->RunUntilFinished(bus, deadline);
    if (r < 0) {
      outcome.stage = r == -ETIME || r == -ETIMEDOUT ? ScopeStage::TimedOut : ScopeStage::Broken;
      outcome.error = -r;
      if (follower && call->sent() && outcome.stage == ScopeStage::TimedOut)
        *follower = ScopeFollower::Late(std::move(FBus), std::move(call), pid, programPath, outcome, callDeadline);
      return outcome;
    }
    call->Conclude(pid, outcome);
    if (outcome.stage == ScopeStage::Refused && StepDown(outcome.errorName, asked)) continue;
    // Its scope is active and empty: stopped once the manager says it holds nothing.
    if (outcome.stage == ScopeStage::NotInScope && follower)
      *follower = ScopeFollower::Tidying(std::move(FBus), pid, programPath, outcome);
    return outcome;
  }
}

namespace {

// The connection a process keeps, and the environment it was made for.
struct KeptBus {
  std::mutex lock;
  UserBus bus = UserBus::Closed();
  std::string madeFor;
};

KeptBus& Kept() {
  static KeptBus kept;
  return kept;
}

// What decides which bus Open connects to.
std::string BusEnvironment() {
  std::string key = std::to_string(geteuid()) + '\n';
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
    const char* value = ReceivedValue(name);
    key.append(value ? "=" : "-").append(value ? value : "").append(1, '\0');
  }
  return key;
}

}  // namespace

UserBusLoan UserBusLoan::Take(Clock::time_point deadline) {
  UserBusLoan loan;
  KeptBus& kept = Kept();
  std::unique_lock lock(kept.lock, std::try_to_lock);
  if (!lock.owns_lock()) {
    loan.FOwn = UserBus::Open(deadline);
    return loan;
  }
  std::string environment = BusEnvironment();
  if (kept.bus.connected() && kept.madeFor == environment) kept.bus.Drain(deadline);
  if (!kept.bus.open() || kept.madeFor != environment) {
    kept.bus = UserBus::Open(deadline);
    kept.madeFor = kept.bus.connected() ? std::move(environment) : std::string();
  }
  loan.FLock = std::move(lock);
  loan.FBus = &kept.bus;
  return loan;
}

UserBusLoan::~UserBusLoan() = default;

void UserBusLoan::Drop() {
  if (FLock.owns_lock()) Kept().madeFor.clear();
  *FBus = UserBus::Closed();
}

void UserBusLoan::Returned(const ScopeOutcome& outcome) {
  if (outcome.stage == ScopeStage::TimedOut || outcome.stage == ScopeStage::Broken) Drop();
}

bool ScopeDebugWanted() {
  const char* value = std::getenv("VLX32_DEBUG");
  if (!value) return false;
  std::string_view words(value);
  while (!words.empty()) {
    auto end = words.find_first_of(", \t");
    if (words.substr(0, end) == "scope") return true;
    if (end == std::string_view::npos) break;
    words.remove_prefix(end + 1);
  }
  return false;
}

void ReportLateScope(std::string_view programPath, const ScopeOutcome& outcome) {
  if (!outcome.ok()) return ReportNoScope(programPath, outcome);
  Report("vlx32: late scope for " + Visible(programPath) + ": unit=" + Visible(outcome.unit) + "\n");
}

void ReportNoScope(std::string_view programPath, const ScopeOutcome& outcome) {
  if (outcome.ok()) return;
  std::string line = "vlx32: no scope for " + Visible(programPath) + ": stage=" +
                     std::string(ScopeStageName(outcome.stage));
  if (outcome.error != 0) {
    const char* name = strerrorname_np(outcome.error);
    line += " errno=" + (name ? std::string(name) : std::to_string(outcome.error));
  }
  if (!outcome.errorName.empty())
    line += (outcome.stage == ScopeStage::Job ? " result=" : " error=") + Visible(outcome.errorName);
  if (!outcome.unit.empty()) line += " unit=" + Visible(outcome.unit);
  line += '\n';
  Report(line);
}

}  // namespace vlx32
