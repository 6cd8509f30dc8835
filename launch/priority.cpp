/*
 * Both lookups scan kPriorityClasses in order and return a pointer into that static table.
 */
#include "launch/priority.h"

namespace vlx32 {

const PriorityClassInfo* FindPriorityClass(std::uint32_t creationFlags) {
  for (const auto& info : kPriorityClasses)
    if (CreationFlag(info.cls) == creationFlags) return &info;
  // The whole word must match: 0x20 | 0x80 = 0xa0 finds no row.
  return nullptr;
}

const PriorityClassInfo* FindPriorityClassBySwitch(std::string_view upperCaseSwitch) {
  for (const auto& info : kPriorityClasses)
    if (info.cliSwitch == upperCaseSwitch) return &info;
  return nullptr;
}

}  // namespace vlx32
