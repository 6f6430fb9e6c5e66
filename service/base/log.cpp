#include "base/log.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <string>

#include "base/text.h"

namespace base {

std::string NeutraliseControls(std::string_view text) {
  auto isControl = [&](std::size_t i, std::size_t* width) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    *width = 1;
    if (c == '\n' || c == '\t') return false;
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080..U+009F in UTF-8: 0xC2 0x80..0x9F. Terminals may act on them as on ESC [ etc.
    if (c == 0xc2 && i + 1 < text.size()) {
      const unsigned char n = static_cast<unsigned char>(text[i + 1]);
      if (n >= 0x80 && n <= 0x9f) {
        *width = 2;
        return true;
      }
    }
    return false;
  };
  std::size_t width = 1;
  std::size_t i = 0;
  while (i < text.size() && !isControl(i, &width)) i++;
  if (i == text.size()) return std::string(text);  // the usual case: nothing to do
  std::string out(text.substr(0, i));
  out.reserve(text.size() + 16);
  for (; i < text.size(); i += width) {
    if (!isControl(i, &width)) {
      out += text[i];
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (width == 2) {
      out += "\xEF\xBF\xBD";  // U+FFFD
    } else {
      // Control pictures: U+2400 + c for C0, U+2421 for DEL.
      const unsigned cp = c == 0x7f ? 0x2421 : 0x2400 + c;
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }
  return out;
}

void LogLine(std::string_view message) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line.append(NeutraliseControls(message));
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  WriteAll(STDERR_FILENO, line);
}

void WriteAll(int fd, std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void Logf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string message = VSprintf(fmt, args);
  va_end(args);
  LogLine(message);
}

}  // namespace base
