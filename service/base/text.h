#pragma once

#include <chrono>
#include <cstdarg>
#include <string>
#include <string_view>

namespace base {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// printf into a std::string (libstdc++ 12 has no std::format).
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string VSprintf(const char* fmt, va_list args);

// The "%v" forms the console and wire texts use.
std::string FormatBool(bool value);                      // true / false
std::string FormatDuration(std::chrono::nanoseconds d);  // 0s, 500ms, 1.5s, 1m30s, 1h0m0s

// RFC 3339 in local time with the zone offset ("Z" at UTC) and up to nine fractional digits,
// trailing zeros dropped: 2026-12-15T09:05:07.1234Z / 2026-12-15T12:05:07+03:00.
std::string FormatRFC3339Nano(TimePoint t);
// How the zero time is written; used by direct replies that carry no time.
inline constexpr std::string_view kZeroTimeRFC3339 = "0001-01-01T00:00:00Z";

// Local wall clock as "HH:MM:SS".
std::string LocalClock(TimePoint t);

// Strips Unicode white space from both ends of UTF-8 text.
std::string_view TrimSpace(std::string_view s);

}  // namespace base
