// What a test needs of the process that runs it, probed from what the process really
// has (its effective capabilities, and what the kernel grants when tried), never from
// its uid alone: root in a container may lack a capability, and a user without
// rights has none. As root with every capability (CI) nothing here skips.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace vlx32::test {

enum class Right {
  BecomeOtherUsers,  // setpriv to nobody or a user made for the test: CAP_SETUID, CAP_SETGID, tried
  GiveFilesAway,     // chown and chmod files for another user: CAP_CHOWN, CAP_FOWNER
  RaiseClasses,      // lower nice values, SCHED_RR, I/O class realtime: CAP_SYS_NICE
  SysAdmin,          // mounts in a namespace of its own, unrated group writes: CAP_SYS_ADMIN, tried
};

// "" when this process has every one of `rights`; else the reason for a skip,
// "needs root: `purpose` (what is missing)".
std::string Unmet(std::initializer_list<Right> rights, std::string_view purpose);

// Whether this process has every one of `rights`.
bool Has(std::initializer_list<Right> rights);

// Moves this process into a mount namespace of its own in which mounts made from now
// on reach no other namespace. In a chroot "/" is no mount point, so it cannot be
// made private as it is: the mounts are made private from the namespace's real root
// (reached by leaving the chroot inside the new namespace only), and the chroot's
// folder is bound onto itself and entered again, so that "/" is a mount here.
// Nothing changes for other processes. "" on success, else the step that failed and
// its errno's text.
std::string EnterPrivateMountNamespace();

}  // namespace vlx32::test

// Skips the test (GoogleTest) unless the process has every right named after
// `purpose`, saying which one it lacks. Usable in a test body or a fixture's SetUp;
// braced as the statement of an if.
#define VLX32_NEEDS_ROOT(purpose, ...)                                             \
  if (const std::string vlx32_unmet = ::vlx32::test::Unmet({__VA_ARGS__}, purpose); \
      vlx32_unmet.empty()) {                                                       \
  } else                                                                           \
    GTEST_SKIP() << vlx32_unmet

// The same for Qt Test.
#define VLX32_QT_NEEDS_ROOT(purpose, ...)                                          \
  if (const std::string vlx32_unmet = ::vlx32::test::Unmet({__VA_ARGS__}, purpose); \
      vlx32_unmet.empty()) {                                                       \
  } else                                                                           \
    QSKIP(vlx32_unmet.c_str())
