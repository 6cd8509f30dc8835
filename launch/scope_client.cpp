#include "launch/scope_client.h"

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <systemd/sd-bus.h>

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

// What one StartTransientUnit call has heard so far. JobRemoved may arrive before
// the reply that names the job, so every removal seen is kept.
struct CallState {
  bool replied = false;
  int error = 0;
  std::string errorName;
  std::string errorMessage;
  std::string job;
  std::vector<std::pair<std::string, std::string>> removed;  // job path, result

  const std::string* JobResult() const {
    if (job.empty()) return nullptr;
    for (const auto& [path, result] : removed)
      if (path == job) return &result;
    return nullptr;
  }
  bool Finished() const { return (replied && job.empty()) || JobResult() != nullptr; }
};

int OnJobRemoved(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto& state = *static_cast<CallState*>(userdata);
  std::uint32_t id = 0;
  const char *job = nullptr, *unit = nullptr, *result = nullptr;
  if (sd_bus_message_read(message, "uoss", &id, &job, &unit, &result) >= 0) state.removed.emplace_back(job, result);
  return 0;
}

int OnReply(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto& state = *static_cast<CallState*>(userdata);
  state.replied = true;
  if (const sd_bus_error* error = sd_bus_message_get_error(message)) {
    state.error = sd_bus_message_get_errno(message);
    state.errorName = error->name ? error->name : "";
    state.errorMessage = error->message ? error->message : "";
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

// Runs the bus until `state` is finished; 0, or -errno (-ETIME at the deadline).
int RunUntilFinished(sd_bus* bus, const CallState& state, Clock::time_point deadline) {
  while (!state.Finished()) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) return r;
    if (r > 0) continue;
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) return -ETIME;
    r = sd_bus_wait(bus, static_cast<std::uint64_t>(left.count()));
    if (r < 0 && r != -EINTR) return r;
  }
  return 0;
}

struct Weights {
  bool cpuIdle = false;
  int cpuWeight = 0;
  int ioWeight = 0;
};

std::string Description(std::string_view programPath, const PriorityClassInfo* info) {
  std::string text(programPath);
  if (info) text.append(" in the ").append(info->name).append(" class");
  return text + ", started by vlx32";
}

int BuildCall(sd_bus* bus, sd_bus_message** out, const std::string& unit, const std::string& description,
              pid_t pid, const Weights& weights) {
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
  // systemd's CGROUP_WEIGHT_IDLE is 0 on the wire.
  if (weights.cpuIdle || weights.cpuWeight > 0) {
    std::uint64_t cpu = weights.cpuIdle ? 0 : static_cast<std::uint64_t>(weights.cpuWeight);
    if ((r = sd_bus_message_append(message, "(sv)", "CPUWeight", "t", cpu)) < 0) return r;
  }
  if (weights.ioWeight > 0) {
    if ((r = sd_bus_message_append(message, "(sv)", "IOWeight", "t", static_cast<std::uint64_t>(weights.ioWeight))) < 0)
      return r;
  }
  if ((r = sd_bus_message_close_container(message)) < 0) return r;
  return sd_bus_message_append(message, "a(sa(sv))", 0);
}

bool Names(const CallState& state, const char* property) {
  return (state.errorName == SD_BUS_ERROR_INVALID_ARGS || state.errorName == SD_BUS_ERROR_PROPERTY_READ_ONLY) &&
         state.errorMessage.find(property) != std::string::npos;
}

}  // namespace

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

void UserBus::Close::operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }

UserBus::~UserBus() = default;

UserBus UserBus::Open() {
  UserBus bus;
  sd_bus* raw = nullptr;
  int r = sd_bus_open_user(&raw);
  if (r < 0) {
    bus.FError = -r;
    return bus;
  }
  bus.FBus.reset(raw);
  return bus;
}

ScopeOutcome UserBus::MoveIntoScope(pid_t pid, std::string_view programPath, const PriorityClassInfo* info,
                                    Clock::time_point deadline) {
  ScopeOutcome outcome;
  if (!FBus) {
    outcome.stage = ScopeStage::NoBus;
    outcome.error = FError;
    return outcome;
  }
  sd_bus* bus = FBus.get();
  Weights weights;
  if (info) weights = {info->scopeCpuIdle, info->scopeCpuWeight, info->scopeIoWeight};
  const std::string description = Description(programPath, info);
  std::string unique = std::to_string(pid);

  // Each refusal drops one property or renames once, so this ends in a few calls.
  for (int attempt = 0; attempt < 4; ++attempt) {
    CallState state;
    outcome = {};
    outcome.unit = ScopeUnitName(programPath, unique);
    outcome.cpuIdle = weights.cpuIdle;

    // Subscribed before the call, so the job's end cannot pass unseen.
    sd_bus_slot* rawSlot = nullptr;
    int r = sd_bus_match_signal_async(bus, &rawSlot, kManagerName, kManagerPath, kManagerInterface, "JobRemoved",
                                      OnJobRemoved, nullptr, &state);
    Slot removedSlot(rawSlot);
    sd_bus_message* rawMessage = nullptr;
    if (r >= 0) r = BuildCall(bus, &rawMessage, outcome.unit, description, pid, weights);
    Message call(rawMessage);
    Slot replySlot;
    if (r >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
      r = sd_bus_call_async(bus, &rawSlot, call.get(), OnReply, &state,
                            left > 0 ? static_cast<std::uint64_t>(left) : 1);
      replySlot.reset(rawSlot);
    }
    if (r >= 0) r = RunUntilFinished(bus, state, deadline);
    if (r < 0) {
      outcome.stage = r == -ETIME || r == -ETIMEDOUT ? ScopeStage::TimedOut : ScopeStage::Broken;
      outcome.error = -r;
      return outcome;
    }
    if (state.errorName == SD_BUS_ERROR_TIMEOUT || state.errorName == SD_BUS_ERROR_NO_REPLY) {
      outcome.stage = ScopeStage::TimedOut;
      outcome.error = ETIME;
      return outcome;
    }
    if (!state.errorName.empty()) {
      if (weights.cpuIdle && Names(state, "CPUWeight")) {
        weights.cpuIdle = false;
        continue;
      }
      if (weights.ioWeight > 0 && Names(state, "IOWeight")) {
        weights.ioWeight = 0;
        continue;
      }
      if (state.errorName == "org.freedesktop.systemd1.UnitExists" && unique.find('_') == std::string::npos) {
        unique += "_" + std::to_string(Clock::now().time_since_epoch().count());
        continue;
      }
      outcome.stage = ScopeStage::Refused;
      outcome.error = state.error;
      outcome.errorName = state.errorName;
      return outcome;
    }
    if (const std::string* result = state.JobResult(); result && *result != "done") {
      outcome.stage = ScopeStage::Job;
      outcome.errorName = *result;
    }
    return outcome;
  }
  outcome.stage = ScopeStage::Refused;
  return outcome;
}

}  // namespace vlx32
