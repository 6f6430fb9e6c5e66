#include "base/text.h"

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace base {

std::string VSprintf(const char* fmt, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
  std::string out(static_cast<size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, fmt, args);
  return out;
}

std::string Sprintf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string out = VSprintf(fmt, args);
  va_end(args);
  return out;
}

std::string FormatBool(bool value) { return value ? "true" : "false"; }

namespace {

// Appends v's fractional part of `prec` digits, trailing zeros and a bare point dropped,
// and returns v without it (Go's fmtFrac).
uint64_t AppendFrac(std::string& digits_rev, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits_rev.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) digits_rev.push_back('.');
  return v;
}

void AppendInt(std::string& digits_rev, uint64_t v) {
  if (v == 0) {
    digits_rev.push_back('0');
    return;
  }
  while (v > 0) {
    digits_rev.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  }
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  bool negative = ns < 0;
  uint64_t u = negative ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string rev;  // built backwards, as Go does
  constexpr uint64_t kSecond = 1'000'000'000;
  if (u < kSecond) {
    if (u == 0) return "0s";
    int prec = 0;
    std::string unit;
    if (u < 1000) {
      unit = "sn";  // reversed "ns"
    } else if (u < 1000 * 1000) {
      prec = 3;
      unit = "s\xb5\xc2";  // reversed "µs": U+00B5 is C2 B5 in UTF-8
    } else {
      prec = 6;
      unit = "sm";
    }
    rev += unit;
    u = AppendFrac(rev, u, prec);
    AppendInt(rev, u);
  } else {
    rev.push_back('s');
    u = AppendFrac(rev, u, 9);
    AppendInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      AppendInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        AppendInt(rev, u);
      }
    }
  }
  if (negative) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

std::string FormatRFC3339Nano(TimePoint t) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto frac = duration_cast<nanoseconds>(since - secs);
  if (frac.count() < 0) {
    secs -= seconds(1);
    frac += seconds(1);
  }
  time_t tt = static_cast<time_t>(secs.count());
  struct tm tm;
  localtime_r(&tt, &tm);
  char head[32];
  std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = head;
  if (frac.count() != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(frac.count()));
    std::string f = digits;
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    char zone[48];
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
    out += zone;
  }
  return out;
}

std::string LocalClock(TimePoint t) {
  time_t tt = Clock::to_time_t(t);
  struct tm tm;
  localtime_r(&tt, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

namespace {

// Length of the Unicode white-space character at the start of s, 0 if none. Covers the
// White_Space property: ASCII blanks, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
size_t SpaceAtStart(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (s.size() >= 2 && c == 0xC2) {
    unsigned char d = static_cast<unsigned char>(s[1]);
    if (d == 0x85 || d == 0xA0) return 2;
  }
  if (s.size() >= 3) {
    unsigned char d = static_cast<unsigned char>(s[1]), e = static_cast<unsigned char>(s[2]);
    if (c == 0xE1 && d == 0x9A && e == 0x80) return 3;
    if (c == 0xE2 && d == 0x80 && ((e >= 0x80 && e <= 0x8A) || e == 0xA8 || e == 0xA9 || e == 0xAF))
      return 3;
    if (c == 0xE2 && d == 0x81 && e == 0x9F) return 3;
    if (c == 0xE3 && d == 0x80 && e == 0x80) return 3;
  }
  return 0;
}

// Length of the white-space character that ends s, 0 if none.
size_t SpaceAtEnd(std::string_view s) {
  for (size_t len : {1, 2, 3}) {
    if (s.size() < len) break;
    std::string_view tail = s.substr(s.size() - len);
    if (SpaceAtStart(tail) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (size_t n = SpaceAtStart(s)) s.remove_prefix(n);
  while (size_t n = SpaceAtEnd(s)) s.remove_suffix(n);
  return s;
}

}  // namespace base
