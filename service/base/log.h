#pragma once

#include <string>
#include <string_view>

namespace base {

// `text` made safe to write to a terminal: every control character other than line end and
// tab (the C0 set, DEL, and the C1 set U+0080..U+009F) becomes a visible stand-in, so text from
// a page, an answer or a file can neither retitle, recolour or clear the user's terminal nor
// cut a log line with a NUL. C0 and DEL become their control pictures (ESC -> U+241B), C1
// U+FFFD. Everything else, box drawing and emoji included, passes unchanged.
std::string NeutraliseControls(std::string_view text);

// The diagnostic log: one line on standard error, "YYYY/MM/DD HH:MM:SS " in front, written in
// one call so concurrent lines never mix, control characters neutralised. Gateway and configuration diagnostics go here;
// user-facing lines go through the console module instead.
void LogLine(std::string_view message);
void Logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Writes all of text to fd, retrying short writes; gives up quietly on an error (a closed
// terminal or pipe must not take the service down).
void WriteAll(int fd, std::string_view text);

}  // namespace base
