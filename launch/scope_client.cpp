#include "launch/scope_client.h"

#include "core/ascii.h"
#include "core/deadline_io.h"
#include "core/proc_cgroup.h"
#include "core/report.h"
#include "core/unique_fd.h"
#include "core/visible.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace vlx32 {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kManagerName = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
constexpr std::string_view kNamePrefix = "app-vlx32-";
constexpr std::string_view kNameSuffix = ".scope";
constexpr std::size_t kUnitNameMax = 255;  // systemd's UNIT_NAME_MAX, less its NUL

bool StaysInUnitName(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
         c == '_' || c == '.';
}

struct SlotUnref {
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;

struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// What one StartTransientUnit call has heard so far. JobRemoved may come before the
// reply that names the job, so the last removal for this call's unit is kept, and
// nothing else: a bus may send removals without end.
struct CallState {
  std::string unit;
  bool replied = false;
  int error = 0;
  std::string errorName;
  std::string job;
  bool removedSeen = false;
  std::string removedJob, removedResult;

  const std::string* JobResult() const {
    if (job.empty() || !removedSeen || removedJob != job) return nullptr;
    return &removedResult;
  }
  bool Finished() const { return (replied && job.empty()) || JobResult() != nullptr; }
};

int OnJobRemoved(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto& state = *static_cast<CallState*>(userdata);
  std::uint32_t id = 0;
  const char *job = nullptr, *unit = nullptr, *result = nullptr;
  if (sd_bus_message_read(message, "uoss", &id, &job, &unit, &result) < 0 || state.unit != unit) return 0;
  state.removedSeen = true;
  state.removedJob = job;
  state.removedResult = result;
  return 0;
}

int OnReply(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto& state = *static_cast<CallState*>(userdata);
  state.replied = true;
  if (const sd_bus_error* error = sd_bus_message_get_error(message)) {
    state.error = sd_bus_message_get_errno(message);
    state.errorName = error->name ? error->name : "";
    return 0;
  }
  const char* job = nullptr;
  if (sd_bus_message_read(message, "o", &job) < 0 || !job) {
    state.error = EBADMSG;
    state.errorName = SD_BUS_ERROR_INVALID_SIGNATURE;
    return 0;
  }
  state.job = job;
  return 0;
}

// Runs the bus until `state` is finished; 0, or -errno (-ETIME at the deadline). The
// deadline is looked at on every pass: a bus that never stops sending must not hold
// the start.
int RunUntilFinished(sd_bus* bus, const CallState& state, Clock::time_point deadline) {
  while (!state.Finished()) {
    if (io::TimeLeft(deadline).count() == 0) return -ETIME;
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) return r;
    if (r > 0) continue;
    r = sd_bus_wait(bus, static_cast<std::uint64_t>(io::TimeLeft(deadline).count()));
    if (r < 0 && r != -EINTR) return r;
  }
  return 0;
}

// What a call asks for; each refusal takes one step down.
struct Asked {
  bool cpuIdle = false;
  int cpuWeight = 0;
  int ioWeight = 0;
  bool collect = true;
  bool renamed = false;
};

std::string Description(std::string_view programPath, const PriorityClassInfo* info) {
  std::string text = ValidUtf8(programPath);
  if (info) text.append(" in the ").append(info->name).append(" class");
  return text + ", started by vlx32";
}

int BuildCall(sd_bus* bus, sd_bus_message** out, const std::string& unit, const std::string& description,
              pid_t pid, const Asked& asked) {
  sd_bus_message* message = nullptr;
  int r = sd_bus_message_new_method_call(bus, &message, kManagerName, kManagerPath, kManagerInterface,
                                         "StartTransientUnit");
  if (r < 0) return r;
  *out = message;
  // A bus without the manager must answer at once, not try to start one.
  if ((r = sd_bus_message_set_auto_start(message, 0)) < 0) return r;
  if ((r = sd_bus_message_append(message, "ss", unit.c_str(), "fail")) < 0) return r;
  if ((r = sd_bus_message_open_container(message, 'a', "(sv)")) < 0) return r;
  if ((r = sd_bus_message_append(message, "(sv)", "Description", "s", description.c_str())) < 0) return r;
  if ((r = sd_bus_message_append(message, "(sv)", "Slice", "s", "app.slice")) < 0) return r;
  if ((r = sd_bus_message_append(message, "(sv)", "PIDs", "au", 1, static_cast<std::uint32_t>(pid))) < 0)
    return r;
  // A failed scope (the manager cannot move the program: "resources") is unloaded,
  // not left to mark the session degraded, as with systemd-run --collect.
  if (asked.collect) {
    if ((r = sd_bus_message_append(message, "(sv)", "CollectMode", "s", "inactive-or-failed")) < 0) return r;
  }
  // systemd's CGROUP_WEIGHT_IDLE is 0 on the wire.
  if (asked.cpuIdle || asked.cpuWeight > 0) {
    std::uint64_t cpu = asked.cpuIdle ? 0 : static_cast<std::uint64_t>(asked.cpuWeight);
    if ((r = sd_bus_message_append(message, "(sv)", "CPUWeight", "t", cpu)) < 0) return r;
  }
  if (asked.ioWeight > 0) {
    if ((r = sd_bus_message_append(message, "(sv)", "IOWeight", "t", static_cast<std::uint64_t>(asked.ioWeight))) < 0)
      return r;
  }
  if ((r = sd_bus_message_close_container(message)) < 0) return r;
  return sd_bus_message_append(message, "a(sa(sv))", 0);
}

// The next thing to ask after a refusal named `errorName`, as systemd-run does: by the
// name and what was asked, never by the message's text. False when nothing is left.
bool StepDown(std::string_view errorName, Asked& asked) {
  if (errorName == SD_BUS_ERROR_INVALID_ARGS && asked.cpuIdle) {
    asked.cpuIdle = false;  // systemd before 252: "Value specified in CPUWeight is out of range"
    return true;
  }
  if (errorName == SD_BUS_ERROR_UNKNOWN_PROPERTY || errorName == SD_BUS_ERROR_PROPERTY_READ_ONLY) {
    // Older managers than any that knows CPUWeight; the property that matters least goes first.
    if (asked.ioWeight > 0) {
      asked.ioWeight = 0;
      return true;
    }
    if (asked.collect) {
      asked.collect = false;
      return true;
    }
    return false;
  }
  if (errorName == "org.freedesktop.systemd1.UnitExists" && !asked.renamed) {
    asked.renamed = true;
    return true;
  }
  return false;
}

// The path of systemd's own hierarchy in the text of /proc/PID/cgroup.
std::optional<std::string_view> SystemdGroup(std::string_view table) {
  std::optional<std::string_view> unified;
  while (!table.empty()) {
    std::string_view line = table.substr(0, table.find('\n'));
    table.remove_prefix(std::min(table.size(), line.size() + 1));
    auto entry = ParseCgroupLine(line);
    if (!entry) continue;
    if (entry->controllers == "name=systemd") return entry->path;
    if (entry->hierarchy == "0" && entry->controllers.empty()) unified = entry->path;
  }
  return unified;
}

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

std::string_view ScopeStageName(ScopeStage stage) {
  switch (stage) {
    case ScopeStage::None: return "none";
    case ScopeStage::Address: return "address";
    case ScopeStage::Rights: return "rights";
    case ScopeStage::PidNamespace: return "pid-namespace";
    case ScopeStage::NoBus: return "connect";
    case ScopeStage::Resources: return "resources";
    case ScopeStage::Refused: return "refused";
    case ScopeStage::Job: return "job";
    case ScopeStage::NotInScope: return "not-in-scope";
    case ScopeStage::TimedOut: return "timed-out";
    case ScopeStage::Broken: return "broken";
  }
  return "unknown";
}

std::string EscapeForUnitName(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string escaped;
  escaped.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '/') {
      escaped += '-';
    } else if (StaysInUnitName(c) && !(i == 0 && c == '.')) {
      escaped += static_cast<char>(c);
    } else {
      escaped += {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return escaped;
}

std::string ScopeUnitName(std::string_view programPath, std::string_view unique) {
  std::string_view program = programPath.substr(programPath.rfind('/') + 1);
  std::string escaped = EscapeForUnitName(program);
  std::size_t room = kUnitNameMax - kNamePrefix.size() - 1 - unique.size() - kNameSuffix.size();
  if (escaped.size() > room) {
    std::size_t cut = room;
    // Step back to the start of an escape that the cut would split.
    for (std::size_t back = 1; back <= 3 && back <= cut; ++back) {
      if (escaped[cut - back] == '\\') {
        cut -= back;
        break;
      }
    }
    escaped.resize(cut);
  }
  std::string name(kNamePrefix);
  return name.append(escaped).append("-").append(unique).append(kNameSuffix);
}

std::string ValidUtf8(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xef\xbf\xbd";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (IsAsciiControl(c)) {
        out += kReplacement;
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // The length of the sequence c starts, and the range its second byte must lie in
    // (which rules out overlong forms, surrogates and code points above U+10FFFF).
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      length = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      length = 3;
      if (c == 0xe0) low = 0xa0;
      if (c == 0xed) high = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      length = 4;
      if (c == 0xf0) low = 0x90;
      if (c == 0xf4) high = 0x8f;
    }
    bool whole = length > 0 && i + length <= text.size();
    for (std::size_t k = 1; whole && k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      whole = k == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xbf;
    }
    if (whole) {
      // C1 controls (U+0080..U+009F) are characters, but no printable ones.
      bool c1Control = length == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0;
      if (c1Control) {
        out += kReplacement;
      } else {
        out.append(text.substr(i, length));
      }
      i += length;
    } else {
      out += kReplacement;
      ++i;
    }
  }
  return out;
}

int InUnitsGroup(pid_t pid, std::string_view unit) {
  UniqueFd file(open(("/proc/" + std::to_string(pid) + "/cgroup").c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return errno;
  std::string table;
  if (io::Transfer read = io::ReadToEnd(file.get(), table, 64 * 1024); read.error != 0) return read.error;
  auto group = SystemdGroup(table);
  if (!group) return ENOENT;
  std::string tail = "/" + std::string(unit);
  return group->ends_with(tail) ? 0 : ENOENT;
}

void UserBus::Close::operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }

UserBus::~UserBus() = default;

bool UserBus::open() const { return FBus && sd_bus_is_open(FBus.get()) > 0; }

void UserBus::Drain(Clock::time_point deadline) {
  while (open() && io::TimeLeft(deadline).count() > 0 && sd_bus_process(FBus.get(), nullptr) > 0) {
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
    const char* value = std::getenv(name);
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

  sd_bus* raw = nullptr;
  int r = sd_bus_new(&raw);
  std::unique_ptr<sd_bus, Close> owned(raw);
  if (r >= 0 && (r = sd_bus_set_fd(raw, connected.get(), connected.get())) >= 0) connected.Release();
  if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
  if (r >= 0) r = sd_bus_negotiate_fds(raw, 0);
  if (r >= 0) r = sd_bus_start(raw);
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

struct ScopeFollower::State {
  enum class Phase { Following, Cancelling, Tidying, Stopping, Done };
  UserBus bus = UserBus::Closed();
  sd_bus* raw = nullptr;  // bus's connection
  std::unique_ptr<CallState> call;
  Slot removedSlot, replySlot;  // the call's, while it is followed
  Slot stepSlot;                // the Cancel, GetUnitProcesses or StopUnit under way
  bool stepAnswered = false, stepFailed = false, unitEmpty = false;
  Phase phase = Phase::Following;
  bool late = false;
  pid_t pid = -1;
  UniqueFd program;  // its pidfd, opened while it surely was the program, until it exits
  bool programGone = false;
  std::string path;
  ScopeOutcome outcome;
  Clock::time_point deadline;
};

namespace {

int OnStepReply(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto& state = *static_cast<ScopeFollower::State*>(userdata);
  state.stepAnswered = true;
  state.stepFailed = sd_bus_message_is_method_error(message, nullptr) > 0;
  // Only GetUnitProcesses answers with an array: the scope's processes.
  if (!state.stepFailed && sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, "(sus)") > 0)
    state.unitEmpty = sd_bus_message_at_end(message, 0) > 0;
  return 0;
}

// Sends one call of the follower's steps; false when it could not be sent.
bool SendStep(ScopeFollower::State& state, const char* path, const char* interface, const char* member,
              const char* unit) {
  state.stepAnswered = state.stepFailed = state.unitEmpty = false;
  sd_bus_slot* raw = nullptr;
  int r = unit ? sd_bus_call_method_async(state.raw, &raw, kManagerName, path, interface, member,
                                          OnStepReply, &state, member == std::string_view("StopUnit") ? "ss" : "s",
                                          unit, "replace")
               : sd_bus_call_method_async(state.raw, &raw, kManagerName, path, interface, member,
                                          OnStepReply, &state, "");
  state.stepSlot.reset(raw);
  return r >= 0;
}

// Whether the manager holds any process in the scope is asked before it is stopped,
// with time for the two calls even where the job ended just before the bound.
void Tidy(ScopeFollower::State& state) {
  state.deadline = std::max(state.deadline, Clock::now() + std::chrono::seconds(1));
  state.phase = SendStep(state, kManagerPath, kManagerInterface, "GetUnitProcesses", state.outcome.unit.c_str())
                    ? ScopeFollower::State::Phase::Tidying
                    : ScopeFollower::State::Phase::Done;
}

// The call has been answered and, with a job, the job has ended.
void Conclude(ScopeFollower::State& state) {
  const CallState& call = *state.call;
  ScopeOutcome& outcome = state.outcome;
  outcome.stage = ScopeStage::None;
  outcome.error = 0;
  outcome.errorName.clear();
  state.phase = ScopeFollower::State::Phase::Done;
  if (call.errorName == SD_BUS_ERROR_TIMEOUT || call.errorName == SD_BUS_ERROR_NO_REPLY) {
    outcome.stage = ScopeStage::TimedOut;
    outcome.error = ETIME;
  } else if (!call.errorName.empty()) {
    outcome.stage = ScopeStage::Refused;
    outcome.error = call.error;
    outcome.errorName = call.errorName;
  } else if (const std::string* result = call.JobResult(); result && *result != "done" && *result != "skipped") {
    outcome.stage = ScopeStage::Job;  // a failed or cancelled scope is the manager's to collect
    outcome.errorName = *result;
  } else if (int error = InUnitsGroup(state.pid, outcome.unit); error != 0) {
    outcome.stage = ScopeStage::NotInScope;
    outcome.error = error;
    Tidy(state);
  }
}

}  // namespace

ScopeFollower::ScopeFollower(std::unique_ptr<State> state) : F(std::move(state)) {}
ScopeFollower::~ScopeFollower() = default;

bool ScopeFollower::late() const { return F->late; }
pid_t ScopeFollower::pid() const { return F->pid; }
const std::string& ScopeFollower::programPath() const { return F->path; }
const ScopeOutcome& ScopeFollower::outcome() const { return F->outcome; }
int ScopeFollower::fd() const { return F->raw ? sd_bus_get_fd(F->raw) : -1; }
int ScopeFollower::programFd() const { return F->program.get(); }

short ScopeFollower::events() const {
  int events = F->raw ? sd_bus_get_events(F->raw) : 0;
  return static_cast<short>(events > 0 ? events : 0);
}

int ScopeFollower::PollTimeout() const {
  int timeout = io::PollTimeout(F->deadline);
  std::uint64_t due = 0;
  if (F->raw && sd_bus_get_timeout(F->raw, &due) > 0 && due != UINT64_MAX) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::uint64_t nowUs = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
    int busTimeout = due <= nowUs ? 0 : static_cast<int>(std::min<std::uint64_t>((due - nowUs + 999) / 1000, 60'000));
    timeout = timeout < 0 ? busTimeout : std::min(timeout, busTimeout);
  }
  return timeout;
}

bool ScopeFollower::Step() {
  using Phase = State::Phase;
  State& state = *F;
  if (state.phase == Phase::Done) return true;
  // A bus that floods is read a slice at a time: the poll comes back at once.
  for (int messages = 0; messages < 64; ++messages) {
    int r = sd_bus_process(state.raw, nullptr);
    if (r == 0) break;
    if (r < 0) {
      if (state.phase == Phase::Following || state.phase == Phase::Cancelling) {
        state.outcome.stage = ScopeStage::Broken;
        state.outcome.error = -r;
      }
      state.phase = Phase::Done;
      return true;
    }
  }
  const bool overdue = io::TimeLeft(state.deadline).count() == 0;
  if (pollfd exited{state.program.get(), POLLIN, 0}; exited.fd >= 0 && poll(&exited, 1, 0) > 0) {
    state.programGone = true;
    state.program.Reset();  // else every poll comes back at once
  }
  switch (state.phase) {
    case Phase::Following:
      if (state.call->Finished()) {
        Conclude(state);
      } else if (overdue || (state.programGone && !state.call->job.empty())) {
        state.outcome.stage = ScopeStage::TimedOut;
        state.outcome.error = ETIME;
        state.phase = Phase::Done;
        // A job that has not run is withdrawn; one that has ends as it ends. Without
        // the reply there is no job to name: what the manager makes later is its own.
        if (!state.call->job.empty() &&
            SendStep(state, state.call->job.c_str(), "org.freedesktop.systemd1.Job", "Cancel", nullptr)) {
          state.phase = Phase::Cancelling;
          state.deadline = Clock::now() + std::chrono::seconds(1);
        }
      }
      break;
    case Phase::Cancelling:
      if (state.call->JobResult() && *state.call->JobResult() != "canceled") {
        Conclude(state);  // it had run: the program may be in its scope after all
      } else if ((state.stepAnswered && !state.stepFailed) || state.call->JobResult() || overdue) {
        state.phase = Phase::Done;
      }
      break;
    case Phase::Tidying:
      if (state.stepAnswered) {
        state.phase = Phase::Done;
        if (!state.stepFailed && state.unitEmpty &&
            SendStep(state, kManagerPath, kManagerInterface, "StopUnit", state.outcome.unit.c_str()))
          state.phase = Phase::Stopping;
      } else if (overdue) {
        state.phase = Phase::Done;
      }
      break;
    case Phase::Stopping:
      if (state.stepAnswered || overdue) state.phase = Phase::Done;
      break;
    case Phase::Done: break;
  }
  return state.phase == Phase::Done;
}

ScopeOutcome UserBus::MoveIntoScope(pid_t pid, std::string_view programPath, const PriorityClassInfo* info,
                                    Clock::time_point deadline, std::unique_ptr<ScopeFollower>* follower) {
  ScopeOutcome outcome;
  if (!FBus) {
    outcome.stage = FStage == ScopeStage::None ? ScopeStage::NoBus : FStage;
    outcome.error = FError;
    return outcome;
  }
  sd_bus* bus = FBus.get();
  Asked asked;
  if (info) asked = {.cpuIdle = info->scopeCpuIdle, .cpuWeight = info->scopeCpuWeight, .ioWeight = info->scopeIoWeight};
  const std::string description = Description(programPath, info);
  const std::string unique = std::to_string(pid);

  // The call may still be answered after the deadline, while a follower waits.
  const Clock::time_point callDeadline = follower ? deadline + kLateScopeBound : deadline;
  // Hands the connection and what it still has to do to a follower.
  auto follow = [&](std::unique_ptr<CallState> call, Slot removed, Slot reply, bool late) {
    auto state = std::make_unique<ScopeFollower::State>();
    state->raw = FBus.get();
    state->bus = std::move(*this);
    state->call = std::move(call);
    state->removedSlot = std::move(removed);
    state->replySlot = std::move(reply);
    state->late = late;
    state->pid = pid;
    state->program.Reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    state->path = std::string(programPath);
    state->outcome = outcome;
    state->deadline = callDeadline;
    if (!late) {
      state->deadline = Clock::now() + kLateScopeBound;
      Tidy(*state);
    }
    follower->reset(new ScopeFollower(std::move(state)));
  };

  // Each refusal takes one step down StepDown's ladder, so this ends in a few calls.
  for (;;) {
    auto owned = std::make_unique<CallState>();
    CallState& state = *owned;
    outcome = {};
    outcome.unit = ScopeUnitName(
        programPath, asked.renamed ? unique + "_" + std::to_string(Clock::now().time_since_epoch().count()) : unique);
    outcome.cpuIdle = asked.cpuIdle;
    state.unit = outcome.unit;

    // Subscribed before the call, so the job's end cannot pass unseen.
    sd_bus_slot* rawSlot = nullptr;
    int r = sd_bus_match_signal_async(bus, &rawSlot, kManagerName, kManagerPath, kManagerInterface, "JobRemoved",
                                      OnJobRemoved, nullptr, &state);
    Slot removedSlot(rawSlot);
    sd_bus_message* rawMessage = nullptr;
    if (r >= 0) r = BuildCall(bus, &rawMessage, outcome.unit, description, pid, asked);
    Message call(rawMessage);
    Slot replySlot;
    bool sent = false;
    if (r >= 0) {
      auto left = io::TimeLeft(deadline).count();
      rawSlot = nullptr;
      r = left > 0 ? sd_bus_call_async(bus, &rawSlot, call.get(), OnReply, &state,
                                       static_cast<std::uint64_t>(io::TimeLeft(callDeadline).count()))
                   : -ETIME;
      replySlot.reset(rawSlot);
      sent = r >= 0;
    }
    if (r >= 0) r = RunUntilFinished(bus, state, deadline);
    if (r < 0) {
      outcome.stage = r == -ETIME || r == -ETIMEDOUT ? ScopeStage::TimedOut : ScopeStage::Broken;
      outcome.error = -r;
      if (follower && sent && outcome.stage == ScopeStage::TimedOut)
        follow(std::move(owned), std::move(removedSlot), std::move(replySlot), true);
      return outcome;
    }
    if (state.errorName == SD_BUS_ERROR_TIMEOUT || state.errorName == SD_BUS_ERROR_NO_REPLY) {
      outcome.stage = ScopeStage::TimedOut;
      outcome.error = ETIME;
      return outcome;
    }
    if (!state.errorName.empty()) {
      if (StepDown(state.errorName, asked)) continue;
      outcome.stage = ScopeStage::Refused;
      outcome.error = state.error;
      outcome.errorName = state.errorName;
      return outcome;
    }
    const std::string* result = state.JobResult();
    if (result && *result != "done" && *result != "skipped") {
      outcome.stage = ScopeStage::Job;
      outcome.errorName = *result;
      return outcome;
    }
    // A manager that says "done" may have moved nothing (one that may not write the
    // groups it made): believe the group the program is in.
    if (int error = InUnitsGroup(pid, outcome.unit); error != 0) {
      outcome.stage = ScopeStage::NotInScope;
      outcome.error = error;
      // Its scope is active and empty: stopped once the manager says it holds nothing.
      if (follower) follow(nullptr, nullptr, nullptr, false);
    }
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
    const char* value = std::getenv(name);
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
