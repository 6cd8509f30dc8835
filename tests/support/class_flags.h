// The creation-flag words of the four classes, as the tests hand them to the launcher.
#pragma once

#include "launch/priority.h"

#include <cstdint>

namespace vlx32::test::flags {

inline constexpr std::uint32_t kIdle = CreationFlag(PriorityClass::Idle);
inline constexpr std::uint32_t kNormal = CreationFlag(PriorityClass::Normal);
inline constexpr std::uint32_t kHigh = CreationFlag(PriorityClass::High);
inline constexpr std::uint32_t kRealTime = CreationFlag(PriorityClass::RealTime);

}  // namespace vlx32::test::flags
