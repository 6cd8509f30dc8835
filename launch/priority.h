// The four priority classes and how each maps onto Linux scheduling.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vlx32 {

// The creation-flag values are those of the original Windows design; callers
// and the command line exchange these numbers, so they are kept.
enum class PriorityClass : std::uint32_t {
  Idle = 0x40,
  Normal = 0x20,
  High = 0x80,
  RealTime = 0x100,
};

// "No class named": the starter's own scheduling is inherited unchanged.
inline constexpr std::uint32_t kNoPriorityClass = 0;

enum class CpuPolicy { Idle, Batch, Other, RoundRobin };
enum class IoClass { Default, BestEffort, Idle };

struct PriorityClassInfo {
  PriorityClass cls;
  std::string_view name;         // "idle", "normal", ...
  std::string_view cliSwitch;    // upper-case command-line switch
  CpuPolicy policy;
  int nice;                      // for CpuPolicy::Other and Batch
  int rtPriority;                // for CpuPolicy::RoundRobin
  // Where the program's new session gets a scheduling group of its own (autogroups
  // on, the starter in the root cpu cgroup): that group's weight decides first, and
  // inside a group at nice 19, SCHED_IDLE tasks spinning on every CPU let the
  // interactive tasks of other groups wake later than SCHED_BATCH at nice 19 does
  // (./dev bench); with no group of its own SCHED_IDLE is the kernel's best.
  CpuPolicy ownGroupPolicy;
  int ownGroupNice;
  // Where the kernel refuses `policy` (EPERM or EACCES; RoundRobin first tries the
  // soft RLIMIT_RTPRIO when that is below rtPriority): the policy and nice instead.
  CpuPolicy refusedPolicy;
  int refusedNice;
  IoClass ioClass;
  int ioLevel;                   // for IoClass::BestEffort
  int groupNice;                 // nice of the program's session group (autogroup)
  // The program's scope under a systemd user manager: CPUWeight and IOWeight as
  // systemd takes them (1..10000, 100 the default); 0 sends no property, so the
  // manager's default holds. scopeCpuIdle asks for CPUWeight=idle (systemd >= 252:
  // the group's cpu.idle); an older manager refuses it and gets scopeCpuWeight.
  bool scopeCpuIdle;
  int scopeCpuWeight;
  int scopeIoWeight;
};

// The share nice -10 gets against nice 0 on one CPU is 9548 / (9548 + 1024) = 0.903
// (the kernel's weights); a scope gets it against a sibling at weight 100 with
// 100 * 9548 / 1024 = 932, which the kernel turns back into 932 * 1024 / 100 = 9544.
inline constexpr int kHighScopeCpuWeight = 932;

// The one table. The command-line switches, the launcher's children and the fuzz
// targets read it; the buttons and the tests name a class by PriorityClass only.
// A refused nice below 0 (nice, refusedNice or groupNice) takes the lowest value
// RLIMIT_NICE grants, if below 0, else 0; see launcher.h for the whole policy.
inline constexpr std::array<PriorityClassInfo, 4> kPriorityClasses{{
    {.cls = PriorityClass::Idle, .name = "idle", .cliSwitch = "/I",
     .policy = CpuPolicy::Idle, .nice = 0, .rtPriority = 0,
     .ownGroupPolicy = CpuPolicy::Batch, .ownGroupNice = 19,
     .refusedPolicy = CpuPolicy::Batch, .refusedNice = 19,
     .ioClass = IoClass::Idle, .ioLevel = 0, .groupNice = 19,
     .scopeCpuIdle = true, .scopeCpuWeight = 1, .scopeIoWeight = 1},
    {.cls = PriorityClass::Normal, .name = "normal", .cliSwitch = "/N",
     .policy = CpuPolicy::Other, .nice = 0, .rtPriority = 0,
     .ownGroupPolicy = CpuPolicy::Other, .ownGroupNice = 0,
     .refusedPolicy = CpuPolicy::Other, .refusedNice = 0,
     .ioClass = IoClass::Default, .ioLevel = 0, .groupNice = 0,
     .scopeCpuIdle = false, .scopeCpuWeight = 0, .scopeIoWeight = 0},
    {.cls = PriorityClass::High, .name = "high", .cliSwitch = "/H",
     .policy = CpuPolicy::Other, .nice = -10, .rtPriority = 0,
     .ownGroupPolicy = CpuPolicy::Other, .ownGroupNice = -10,
     .refusedPolicy = CpuPolicy::Other, .refusedNice = 0,
     .ioClass = IoClass::BestEffort, .ioLevel = 0, .groupNice = -10,
     .scopeCpuIdle = false, .scopeCpuWeight = kHighScopeCpuWeight, .scopeIoWeight = 0},
    {.cls = PriorityClass::RealTime, .name = "real-time", .cliSwitch = "/R",
     .policy = CpuPolicy::RoundRobin, .nice = 0, .rtPriority = 10,
     .ownGroupPolicy = CpuPolicy::RoundRobin, .ownGroupNice = 0,
     .refusedPolicy = CpuPolicy::Other, .refusedNice = -10,
     .ioClass = IoClass::BestEffort, .ioLevel = 0, .groupNice = -10,
     .scopeCpuIdle = false, .scopeCpuWeight = kHighScopeCpuWeight, .scopeIoWeight = 0},
}};

// The class a process running under `policy` at `nice` is in, as the launcher
// reports it: any real-time policy is RealTime, SCHED_IDLE and SCHED_BATCH are Idle
// (Idle's refused policy), SCHED_OTHER below nice 0 is High, else Normal.
constexpr PriorityClass ClassOfScheduling(CpuPolicy policy, int nice) {
  switch (policy) {
    case CpuPolicy::RoundRobin: return PriorityClass::RealTime;
    case CpuPolicy::Idle:
    case CpuPolicy::Batch: return PriorityClass::Idle;
    case CpuPolicy::Other: break;
  }
  return nice < 0 ? PriorityClass::High : PriorityClass::Normal;
}

constexpr std::uint32_t CreationFlag(PriorityClass cls) {
  return static_cast<std::uint32_t>(cls);
}

// The table row for a creation-flag word, or nullptr when the word names no class.
const PriorityClassInfo* FindPriorityClass(std::uint32_t creationFlags);

// The row whose switch equals `upperCaseSwitch` exactly, or nullptr.
const PriorityClassInfo* FindPriorityClassBySwitch(std::string_view upperCaseSwitch);

// The CPUWeight a scope of `info`'s class has where it is not idle: the row's, or
// systemd's default 100 where the row (or no class) sends none.
constexpr int ScopeCpuWeight(const PriorityClassInfo* info) {
  return info && info->scopeCpuWeight ? info->scopeCpuWeight : 100;
}

}  // namespace vlx32
