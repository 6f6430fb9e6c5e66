#include "audio/echo_guard.h"

#include <cstdint>
#include <set>

#include "base/utf8.h"

namespace audio {
namespace {

// Letters and digits of the scripts a transcript of ours is in; anything else separates words,
// except an apostrophe inside a word ("don't").
bool wordChar(char32_t cp) {
  return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') ||
         (cp >= 0xC0 && cp <= 0x24F && cp != 0xD7 && cp != 0xF7) || (cp >= 0x400 && cp <= 0x4FF);
}

}  // namespace

std::vector<std::string> EchoWords(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  for (size_t i = 0; i < text.size();) {
    const char32_t cp = base::NextChar(text, i);
    if (wordChar(cp) || ((cp == '\'' || cp == 0x2019) && !cur.empty())) {
      base::AppendChar(cur, base::LowerChar(cp));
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
