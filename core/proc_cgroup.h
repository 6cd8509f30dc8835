// The lines of /proc/PID/cgroup: "hierarchy-ID:controller-list:cgroup-path".
#pragma once

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

namespace vlx32 {

struct CgroupLine {
  std::string_view hierarchy;    // "0" on the unified (v2) hierarchy
  std::string_view controllers;  // comma-separated; "name=systemd" for systemd's v1 one; empty on v2
  std::string_view path;         // may itself hold ':'
  // The unified (v2) hierarchy's line, "0::PATH".
  bool unified() const { return hierarchy == "0" && controllers.empty(); }
};

// nullopt for a line without its two ':'.
inline std::optional<CgroupLine> ParseCgroupLine(std::string_view line) {
  auto first = line.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = line.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  return CgroupLine{line.substr(0, first), line.substr(first + 1, second - first - 1), line.substr(second + 1)};
}

// The lines of a whole /proc/PID/cgroup text, in order; those without their two ':'
// (an empty last line) left out.
inline std::vector<CgroupLine> ParseCgroupTable(std::string_view table) {
  std::vector<CgroupLine> lines;
  while (!table.empty()) {
    const std::string_view line = table.substr(0, table.find('\n'));
    table.remove_prefix(std::min(table.size(), line.size() + 1));
    if (auto entry = ParseCgroupLine(line)) lines.push_back(*entry);
  }
  return lines;
}

}  // namespace vlx32
