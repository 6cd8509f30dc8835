// The end of the process once the windows have closed and their work is done.
#pragma once

#include <chrono>

namespace vlx32 {

// How long the toolkit's teardown (its windows, its display connection) may take.
inline constexpr std::chrono::seconds kTeardownBound{3};

// Returns `status` for main to return; should the teardown that follows (the
// destructors of Qt's objects and of its platform's display connection) not end
// within kTeardownBound, a thread ends the process with `status` then: a closed
// window always ends vlx32, whatever a display connection waits for.
int EndWithinTeardownBound(int status);

}  // namespace vlx32
