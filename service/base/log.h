#pragma once

#include <string_view>

namespace base {

// The diagnostic log: one line on standard error, "YYYY/MM/DD HH:MM:SS " in front, written in
// one call so concurrent lines never mix. Gateway and configuration diagnostics go here;
// user-facing lines go through the console module instead.
void LogLine(std::string_view message);
void Logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Writes all of text to fd, retrying short writes; gives up quietly on an error (a closed
// terminal or pipe must not take the service down).
void WriteAll(int fd, std::string_view text);

}  // namespace base
