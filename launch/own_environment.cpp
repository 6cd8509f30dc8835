#include "launch/own_environment.h"

#include <array>
#include <cstdlib>
#include <cstring>

namespace vlx32 {
namespace {

// A handful at most; fixed, so the check needs no allocation and no lock.
std::array<const char*, 4> gOwnNames{};

}  // namespace

void SetForThisProcessOnly(const char* name, const char* value) {
  // Empty is unset to the libraries that read these (libdbus autolaunches a bus for it).
  if (const char* received = std::getenv(name); received && *received) return;
  for (const char*& slot : gOwnNames) {
    if (!slot) slot = name;
    if (std::strcmp(slot, name) == 0) {
      setenv(name, value, 1);
      return;
    }
  }
}

bool IsSetForThisProcessOnly(std::string_view entry) {
  for (const char* name : gOwnNames) {
    if (!name) return false;
    std::string_view own(name);
    // Requiring '=' right after the name keeps FOO from matching "FOOBAR=1".
    if (entry.size() > own.size() && entry.starts_with(own) && entry[own.size()] == '=') return true;
  }
  return false;
}

const char* ReceivedValue(const char* name) {
  for (const char* own : gOwnNames)
    if (own && std::strcmp(own, name) == 0) return nullptr;
  return std::getenv(name);
}

}  // namespace vlx32
