#include "base/log.h"

#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <string>

#include "base/text.h"

namespace base {

void LogLine(std::string_view message) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = write(STDERR_FILENO, p, left);
    if (n <= 0) break;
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
