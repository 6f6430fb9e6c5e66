#include "audio/echo_guard.h"

#include <cstdint>
#include <set>

namespace audio {
namespace {

// Decodes one UTF-8 code point at s[i] and advances i; malformed bytes read as themselves.
uint32_t nextCodePoint(std::string_view s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  if (i + len > s.size()) len = 1;
  uint32_t cp = len == 1 ? b : b & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; k++) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Letters and digits of the scripts a transcript of ours is in; anything else separates words,
// except an apostrophe inside a word ("don't").
bool wordChar(uint32_t cp) {
  return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') ||
         (cp >= 0xC0 && cp <= 0x24F && cp != 0xD7 && cp != 0xF7) || (cp >= 0x400 && cp <= 0x4FF);
}

uint32_t lower(uint32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + 32;
  if (cp >= 0x410 && cp <= 0x42F) return cp + 32;  // А..Я
  if (cp >= 0x400 && cp <= 0x40F) return cp + 80;  // Ѐ..Џ, Ё among them
  if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) return cp + 32;
  return cp;
}

}  // namespace

std::vector<std::string> EchoWords(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  for (size_t i = 0; i < text.size();) {
    const uint32_t cp = nextCodePoint(text, i);
    if (wordChar(cp) || ((cp == '\'' || cp == 0x2019) && !cur.empty())) {
      appendUtf8(cur, lower(cp));
      continue;
    }
    if (!cur.empty()) words.push_back(std::move(cur));
    cur.clear();
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  for (auto& w : words) {
    while (!w.empty() && w.back() == '\'') w.pop_back();
  }
  return words;
}

bool IsEcho(const TimedText& microphone, const TimedText& system) {
  if (microphone.to < system.from || system.to < microphone.from) return false;
  const std::vector<std::string> mic = EchoWords(microphone.text);
  if (mic.empty()) return false;
  const std::vector<std::string> sysWords = EchoWords(system.text);
  const std::set<std::string> sys(sysWords.begin(), sysWords.end());
  size_t shared = 0;
  for (const auto& w : mic) shared += sys.count(w);
  return static_cast<double>(shared) >= kEchoWordShare * static_cast<double>(mic.size());
}

bool IsEchoOfAny(const TimedText& microphone, const std::vector<TimedText>& system) {
  for (const auto& s : system) {
    if (IsEcho(microphone, s)) return true;
  }
  return false;
}

}  // namespace audio
