#include <cctype>
#include <string>
#include <vector>

#include "history/store.h"

namespace history {

std::string FtsQuery(std::string_view text) {
  if (text.size() > kMaxSearchBytes) {
    text = text.substr(0, kMaxSearchBytes);
    // Never end inside a UTF-8 sequence.
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) {
      text.remove_suffix(1);
    }
    if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.remove_suffix(1);
  }
  // Every ASCII character other than a letter or digit separates words for the index's
  // tokenizer anyway, and is all the query language's syntax ("*", "-", "^", ":", quotes,
  // brackets): as separators they can no longer mean anything. Words like NEAR, AND or OR
  // are put in quotes below, which makes them plain words.
  std::vector<std::string> terms;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty() && terms.size() < kMaxSearchTerms) terms.push_back(cur);
    cur.clear();
  };
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x80 || std::isalnum(u)) {
      cur.push_back(c);
    } else {
      flush();
    }
  }
  flush();
  std::string q;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i) q.push_back(' ');
    q += '"' + terms[i] + '"';
    // The last word may still be being typed.
    if (i + 1 == terms.size()) q.push_back('*');
  }
  return q;
}

}  // namespace history
