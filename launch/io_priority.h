// The kernel's I/O priority numbers (ioprio_set(2)), written out here because the
// uapi header <linux/ioprio.h> is C only: since Linux 6.1.19x it names a parameter
// `class`, which no C++ compiler takes.
#pragma once

namespace vlx32::ioprio {

inline constexpr int kWhoProcess = 1;  // IOPRIO_WHO_PROCESS: `who` is a pid, 0 the caller

inline constexpr int kClassNone = 0;   // derived from the CPU nice value: the default
inline constexpr int kClassRealTime = 1;
inline constexpr int kClassBestEffort = 2;
inline constexpr int kClassIdle = 3;

inline constexpr int kClassShift = 13;
inline constexpr int kLevelMask = (1 << kClassShift) - 1;

constexpr int Value(int ioClass, int level) { return (ioClass << kClassShift) | (level & kLevelMask); }
constexpr int ClassOf(long value) { return static_cast<int>(value >> kClassShift); }
constexpr int LevelOf(long value) { return static_cast<int>(value & kLevelMask); }

}  // namespace vlx32::ioprio
