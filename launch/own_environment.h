// Variables vlx32 sets for its own process only: the programs it starts get the
// environment as vlx32 received it.
#pragma once

#include <string_view>

namespace vlx32 {

// setenv(name, value), remembered so that the launcher drops the entry again.
// Only for a variable that was unset or empty: the program sees none. Room
// for four names; a fifth is not set at all, as it could not be dropped.
// Call it before any thread is made (setenv is not thread-safe).
void SetForThisProcessOnly(const char* name, const char* value);

// Whether `entry` ("NAME=value", as in environ) is one SetForThisProcessOnly set.
bool IsSetForThisProcessOnly(std::string_view entry);

// getenv as vlx32 received it: nullptr for a variable SetForThisProcessOnly set.
const char* ReceivedValue(const char* name);

}  // namespace vlx32
