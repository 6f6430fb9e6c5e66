#pragma once

#include <chrono>

namespace audio::internal {

// Ends a recording that is still running and waits (at most `wait`) until its capture thread
// has released its streams, so the library can be ended under nobody's feet.
void StopCaptureForShutdown(std::chrono::milliseconds wait = std::chrono::milliseconds(1000));

}  // namespace audio::internal
