// The lines of /proc/PID/cgroup: "hierarchy-ID:controller-list:cgroup-path".
#pragma once

#include <optional>
#include <string_view>

namespace vlx32 {

struct CgroupLine {
  std::string_view hierarchy;    // "0" on the unified (v2) hierarchy
  std::string_view controllers;  // comma-separated; "name=systemd" for systemd's v1 one; empty on v2
  std::string_view path;         // may itself hold ':'
};

// nullopt for a line without its two ':'.
inline std::optional<CgroupLine> ParseCgroupLine(std::string_view line) {
  auto first = line.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = line.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  return CgroupLine{line.substr(0, first), line.substr(first + 1, second - first - 1), line.substr(second + 1)};
}

}  // namespace vlx32
