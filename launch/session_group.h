// Whether the scheduling group (autogroup) of a session started from here weighs
// anything. The kernel shares the processor between autogroups only for tasks in the
// root task group of the cpu controller, and only while kernel.sched_autogroup_enabled
// is 1; elsewhere a write to /proc/PID/autogroup changes a value nothing reads, and
// without CAP_SYS_ADMIN still takes the whole machine's one write per 100 ms.
#pragma once

#include <optional>
#include <string>

namespace vlx32 {

enum class SessionGroup {
  Weighs,   // a new session's group is what its tasks are weighed by: set its nice
  Ignored,  // autogroups off or absent, or the process sits in a cpu cgroup: no write
  Unknown,  // /proc is not mounted: nothing tells, and no write can be made (say so)
};

// What decides it, as read from this process's view of the machine.
struct SchedulingLayout {
  bool procMounted = true;
  std::optional<std::string> autogroupEnabled;  // /proc/sys/kernel/sched_autogroup_enabled
  std::string cgroups;                          // /proc/self/cgroup
  // On cgroup v2, /sys/fs/cgroup's cgroup.subtree_control (nullopt: unreadable), and
  // whether it has a cpu.weight: then the mount shows a cgroup namespace whose root
  // is itself a cpu group (the real root has no weight).
  std::optional<std::string> rootSubtreeControl;
  bool rootHasCpuWeight = false;
};

SchedulingLayout ReadSchedulingLayout();

// v1 (or hybrid): the cpu hierarchy's line decides, the root "/" alone weighing by
// autogroups. v2: a cgroup path other than the root is in a task group of its own
// once the root hands the cpu controller down (cpu in its cgroup.subtree_control),
// and every task below a namespace root that is a cpu group is.
SessionGroup SessionGroupOf(const SchedulingLayout& layout);

}  // namespace vlx32
