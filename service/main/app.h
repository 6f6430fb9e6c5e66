#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/error.h"

namespace app {

// A console line, its line end included, may be at most this long.
inline constexpr std::size_t kMaxConsoleLine = 65536;

// Brings the subsystems up in order; returns only when a start-up step fails.
base::Error run();
// Farewell line and audio shutdown; safe whether or not start-up finished.
void cleanup();
// Reads console lines and queues each non-blank one as a text question, until input ends.
void consoleInputHandler();

// Splits `fd` into lines ("\n", an optional "\r" before it dropped, the last line may lack its
// end) and hands each to onLine. No error at end of input; an error for a read failure or an
// over-long line, after which nothing more is read.
base::Error ReadLines(int fd, const std::function<void(std::string)>& onLine);

// Fills the gateway's callback slots and starts the server on a thread of its own.
void startGateway();

}  // namespace app
