/*
 * Decides whether a new session's autogroup affects its share of the processor.
 * ReadSchedulingLayout gathers what the kernel shows, and SessionGroupOf judges it without
 * touching the system. The reader stops early where the judge would look no further, so the first
 * checks of both have to stay in step.
 */
#include "launch/session_group.h"

#include "core/deadline_io.h"
#include "core/proc_cgroup.h"
#include "core/unique_fd.h"

#include <span>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

namespace vlx32 {
namespace {

// The first 4 KiB of a small kernel file, nullopt when it cannot be opened.
std::optional<std::string> SmallFile(const char* path) {
  UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text(4096, '\0');
  text.resize(io::ReadFull(fd.get(), std::as_writable_bytes(std::span(text))).bytes);
  return text;
}

// Compares whole items, so cpu is found in "cpu,cpuacct" but not in "cpuset". The line end is
// trimmed because a file's last item carries it.
bool HasWord(std::string_view text, std::string_view word, char separator) {
  while (!text.empty()) {
    auto end = text.find(separator);
    std::string_view item = text.substr(0, end);
    while (!item.empty() && (item.back() == '\n' || item.back() == ' ')) item.remove_suffix(1);
    if (item == word) return true;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

SchedulingLayout ReadSchedulingLayout() {
  SchedulingLayout layout;
  layout.autogroupEnabled = SmallFile("/proc/sys/kernel/sched_autogroup_enabled");
  // The file is also absent on a kernel without autogroups, so a second /proc file tells that from
  // an unmounted /proc.
  if (!layout.autogroupEnabled) layout.procMounted = access("/proc/self/stat", F_OK) == 0;
  if (!layout.procMounted || layout.autogroupEnabled.value_or("0").substr(0, 1) != "1") return layout;
  layout.cgroups = SmallFile("/proc/self/cgroup").value_or("");
  layout.rootSubtreeControl = SmallFile("/sys/fs/cgroup/cgroup.subtree_control");
  layout.rootHasCpuWeight = access("/sys/fs/cgroup/cpu.weight", F_OK) == 0;
  return layout;
}

SessionGroup SessionGroupOf(const SchedulingLayout& layout) {
  if (!layout.procMounted) return SessionGroup::Unknown;
  if (!layout.autogroupEnabled || !layout.autogroupEnabled->starts_with('1')) return SessionGroup::Ignored;
  std::optional<std::string_view> unified;
  for (const CgroupLine& entry : ParseCgroupTable(layout.cgroups)) {
    // A v1 cpu line settles it even after a unified one: 4:cpu,cpuacct:/user.slice gives Ignored.
    if (HasWord(entry.controllers, "cpu", ',')) return entry.path == "/" ? SessionGroup::Weighs : SessionGroup::Ignored;
    if (entry.unified()) unified = entry.path;
  }
  // No cpu controller anywhere (v1 without it mounted, no cgroups at all): the root task group.
  if (!unified) return SessionGroup::Weighs;
  // Tested before the path, because a namespace root also shows as "/" though it is itself a cpu
  // group.
  if (layout.rootHasCpuWeight) return SessionGroup::Ignored;
  if (*unified == "/") return SessionGroup::Weighs;
  return layout.rootSubtreeControl && HasWord(*layout.rootSubtreeControl, "cpu", ' ') ? SessionGroup::Ignored
                                                                                        : SessionGroup::Weighs;
}

}  // namespace vlx32
