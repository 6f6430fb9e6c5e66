#include "core/relay.h"

#include <unistd.h>

#include <cerrno>

namespace shellcore {
namespace {

// Length of the valid UTF-8 prefix of s; sets *incompleteTail when what follows is the start
// of a sequence that the end of s cut short.
size_t validPrefix(std::string_view s, bool* incompleteTail) {
  *incompleteTail = false;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    size_t j = 1;
    for (; j < len && i + j < s.size(); ++j) {
      unsigned char cc = static_cast<unsigned char>(s[i + j]);
      unsigned char min = j == 1 ? lo : 0x80, max = j == 1 ? hi : 0xBF;
      if (cc < min || cc > max) return i;
    }
    if (j < len) {
      *incompleteTail = true;
      return i;
    }
    i += len;
  }
  return i;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::optional<std::string> OutputRelay::Feed(std::string_view bytes) {
  std::string text = pending_;
  text.append(bytes);
  pending_.clear();
  bool incomplete = false;
  size_t valid = validPrefix(text, &incomplete);
  if (valid != text.size()) {
    if (!incomplete) return std::nullopt;
    pending_ = text.substr(valid);
    text.resize(valid);
  }
  size_t b = 0, e = text.size();
  while (b < e && isSpace(text[b])) ++b;
  while (e > b && isSpace(text[e - 1])) --e;
  if (b == e) return std::nullopt;
  return text.substr(b, e - b);
}

void PrintLine(std::string_view line) {
  static std::mutex mu;
  std::string out(line);
  out.push_back('\n');
  std::lock_guard<std::mutex> lock(mu);
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace shellcore
