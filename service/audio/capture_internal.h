#pragma once

#include <chrono>

namespace audio::internal {

// Ends a recording that is still running and waits (at most `wait`) until its capture thread
// has released its streams, so the library can be ended under nobody's feet. False when the
// thread is still inside a read (an idle sound server can hold a read for seconds).
bool StopCaptureForShutdown(std::chrono::milliseconds wait = std::chrono::milliseconds(1000));

}  // namespace audio::internal
