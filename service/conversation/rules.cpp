#include "conversation/rules.h"

#include <algorithm>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/utf8.h"

namespace conversation {
namespace {

bool letter(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 0x0430 && c <= 0x044F) ||
         c == 0x0451;
}

// The words of each sentence (split at . ! ? and ;).
std::vector<std::vector<std::string>> sentences(const std::string& text) {
  std::vector<std::vector<std::string>> out(1);
  std::string word;
  auto flush = [&] {
    if (!word.empty()) out.back().push_back(std::move(word));
    word.clear();
  };
  for (size_t i = 0; i < text.size();) {
    char32_t c = base::LowerChar(base::NextChar(text, i));
    if (letter(c)) {
      base::AppendChar(word, c == 0x0451 ? 0x0435 : c);  // ё is written as е as often as not
      continue;
    }
    flush();
    if ((c == '.' || c == '!' || c == '?' || c == ';') && !out.back().empty()) out.emplace_back();
  }
  flush();
  if (out.back().empty()) out.pop_back();
  return out;
}

const std::set<std::string>& backchannels() {
  static const std::set<std::string> words = {
      "ага", "угу", "ок", "окей", "понятно", "хорошо", "да", "нет", "ясно", "отлично", "супер",
      "так", "ладно", "класс", "спасибо", "ну", "мм", "хм", "угум", "конечно", "верно",
      "правильно", "здорово", "круто", "прекрасно", "замечательно", "именно", "точно", "вот",
      "интересно", "понял", "поняла", "а", "и", "же", "уж", "ok", "okay", "yes", "yeah", "yep",
      "yup", "right", "mm", "hm", "hmm", "mhm", "uh", "huh", "um", "great", "good", "sure",
      "cool", "fine", "thanks", "thank", "you", "no", "alright", "got", "it", "i", "see",
      "nice", "perfect", "exactly", "indeed", "oh", "ah", "well", "so", "wow", "awesome"};
  return words;
}

const std::set<std::string>& openings() {
  static const std::set<std::string> words = {
      // Russian questions
      "как", "что", "почему", "зачем", "когда", "где", "куда", "откуда", "какой", "какая",
      "какое", "какие", "каким", "какую", "каких", "какова", "каков", "кто", "сколько", "чем",
      "чего", "чему", "ли", "можете", "можешь", "могли", "могла", "могли", "есть", "был",
      "была", "были", "приходилось", "доводилось", "знаете", "знаешь", "слышали",
      // Russian requests
      "расскажите", "расскажи", "объясните", "объясни", "напишите", "напиши", "опишите",
      "опиши", "приведите", "приведи", "назовите", "назови", "покажите", "покажи",
      "реализуйте", "реализуй", "сравните", "сравни", "докажите", "предложите", "представьте",
      "представь", "скажите", "скажи", "подумайте", "оцените", "спроектируйте", "давайте",
      "решите", "реши", "найдите", "найди", "перечислите", "поясните", "уточните",
      // English questions and requests
      "how", "what", "why", "when", "where", "which", "who", "whom", "whose", "can", "could",
      "would", "will", "do", "does", "did", "is", "are", "was", "were", "have", "has",
      "should", "tell", "explain", "write", "describe", "implement", "design", "compare",
      "give", "walk", "show", "name", "define", "list", "suppose", "imagine", "let", "lets",
      "solve", "find", "say"};
  return words;
}

// A question mark closes the text, closing quotes and brackets aside.
bool endsWithQuestionMark(const std::string& text) {
  std::string_view t = base::TrimSpace(text);
  while (!t.empty() && (t.back() == '"' || t.back() == ')' || t.back() == '.' ||
                        t.back() == '\'' || t.back() == ' '))
    t.remove_suffix(1);
  return !t.empty() && t.back() == '?';
}

}  // namespace

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> out;
  for (auto& s : sentences(text)) out.insert(out.end(), s.begin(), s.end());
  return out;
}

bool IsBackchannel(const std::string& text) {
  std::vector<std::string> words = Words(text);
  if (words.empty() || words.size() > 4) return false;
  return std::all_of(words.begin(), words.end(),
                     [](const std::string& w) { return backchannels().count(w) > 0; });
}

bool CompletesQuestion(const std::string& text, std::string* why) {
  if (endsWithQuestionMark(text)) {
    if (why) *why = "знак вопроса";
    return true;
  }
  if (Words(text).size() < 4) return false;
  for (const auto& s : sentences(text)) {
    if (!s.empty() && openings().count(s.front())) {
      if (why) *why = "«" + s.front() + "…»";
      return true;
    }
  }
  return false;
}

bool SameQuestion(const std::string& a, const std::string& b) {
  std::vector<std::string> wa = Words(a), wb = Words(b);
  if (wa.empty() || wb.empty()) return false;
  std::set<std::string> sa(wa.begin(), wa.end()), sb(wb.begin(), wb.end());
  size_t common = 0;
  for (const std::string& w : sa) common += sb.count(w);
  const size_t all = sa.size() + sb.size() - common;
  return common * 10 >= all * 8;
}

Decision Decide(const std::string& question, const std::string& utterance,
                const std::string& lastAnswered) {
  if (Words(utterance).empty()) return {false, "пустая реплика"};
  if (IsBackchannel(utterance)) return {false, "реплика-поддакивание"};
  std::string why;
  if (!CompletesQuestion(utterance, &why)) return {false, "не вопрос"};
  if (!lastAnswered.empty() && SameQuestion(question, lastAnswered)) {
    return {false, "повтор вопроса, на который уже был ответ"};
  }
  return {true, "вопрос: " + why};
}

std::optional<Verdict> ParseVerdict(const std::string& reply) {
  const size_t open = reply.find('{');
  const size_t close = reply.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  try {
    auto j = nlohmann::json::parse(reply.substr(open, close - open + 1));
    if (!j.is_object() || !j.contains("question") || !j["question"].is_boolean()) return std::nullopt;
    Verdict v;
    v.question = j["question"].get<bool>();
    v.complete = j.contains("complete") && j["complete"].is_boolean() ? j["complete"].get<bool>() : true;
    return v;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace conversation
