#include "profile/compose.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "base/text.h"
#include "config/config.h"
#include "config/settings.h"
#include "console/console.h"
#include "profile/own_prompts.h"
#include "profile/store.h"
#include "profile/text.h"

namespace profile {
namespace {

std::mutex settingsMu;
SettingWriter writer;
// Changes made from the page in this process, over what the configuration was started with.
std::map<std::string, std::string, std::less<>> changed;

constexpr std::string_view kRussian = "Russian";
constexpr std::string_view kScreenshotQuestion = "[screenshot:";

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string> splitTypes(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = base::TrimSpace(list.substr(0, comma));
    if (!item.empty()) out.push_back(lowerAscii(item));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

// Decodes one code point; advances i. Invalid bytes count as U+FFFD.
uint32_t nextCodePoint(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (i + len > s.size()) len = 1;
  uint32_t cp = len == 1 ? c : c & (0x3F >> (len - 1));
  for (std::size_t k = 1; k < len; k++) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return (len == 1 && c >= 0x80) ? 0xFFFD : cp;
}

bool isLatinLetter(uint32_t cp) {
  return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') ||
         (cp >= 0xC0 && cp <= 0x24F && cp != 0xD7 && cp != 0xF7);
}
bool isCyrillic(uint32_t cp) { return cp >= 0x400 && cp <= 0x52F; }
bool isOtherLetter(uint32_t cp) {
  // Greek, Armenian, Hebrew, Arabic, Indic, CJK, Hangul...: any script past Latin that is not
  // punctuation or a symbol block.
  return cp >= 0x370 && !isCyrillic(cp) && !(cp >= 0x2000 && cp <= 0x2BFF) &&
         !(cp >= 0x3000 && cp <= 0x303F) && !(cp >= 0xFE00 && cp <= 0xFFFF) && cp < 0x1F000;
}

struct Scores {
  int cyrillic = 0, latin = 0, other = 0;
  std::map<std::string_view, int> latinLanguage;
};

void scoreLatinWord(const std::string& word, Scores& s) {
  static const std::map<std::string_view, std::set<std::string_view>> kStopWords = {
      {"English",
       {"the", "is", "are", "what", "how", "why", "which", "and", "of", "to", "in", "a", "an",
        "you", "your", "do", "does", "can", "with", "for", "this", "that", "between", "explain",
        "write", "when", "would", "should", "it", "on", "from", "difference"}},
      {"German",
       {"der", "die", "das", "und", "ist", "sind", "wie", "was", "warum", "welche", "nicht",
        "ich", "ein", "eine", "mit", "für", "zwischen", "unterschied", "erkläre", "schreibe",
        "wann", "den", "dem", "des", "zu", "im", "auf", "sie", "es", "bitte"}},
      {"French",
       {"le", "la", "les", "est", "sont", "et", "un", "une", "des", "du", "comment", "pourquoi",
        "quel", "quelle", "quels", "quelles", "que", "avec", "pour", "entre", "différence",
        "explique", "expliquez", "écris", "dans", "sur", "ce", "vous", "qu'est-ce"}},
      {"Spanish",
       {"el", "la", "los", "las", "es", "son", "y", "un", "una", "cómo", "qué", "por", "para",
        "con", "del", "cuál", "cuáles", "entre", "diferencia", "explica", "escribe", "cuándo",
        "en", "lo", "se", "usted"}},
  };
  for (const auto& [lang, words] : kStopWords) {
    if (words.count(word)) s.latinLanguage[lang] += 2;
  }
  static const std::map<std::string_view, std::string_view> kLetters = {
      {"ä", "German"}, {"ö", "German"}, {"ü", "German"}, {"ß", "German"}, {"è", "French"},
      {"ê", "French"}, {"ç", "French"}, {"à", "French"}, {"œ", "French"}, {"ñ", "Spanish"},
      {"á", "Spanish"}, {"í", "Spanish"}, {"ó", "Spanish"}, {"ú", "Spanish"}, {"¿", "Spanish"}};
  for (const auto& [letter, lang] : kLetters) {
    if (word.find(letter) != std::string::npos) s.latinLanguage[lang] += 1;
  }
}

// A token such as HashMap.get, user_id, O(n) or x2 is code, which says nothing of the
// language the question is asked in.
void scoreToken(std::string_view token, Scores& s) {
  while (!token.empty() && std::string_view("\"'«»“”„(),.:;!?-[]{}*`").find(token.front()) !=
                               std::string_view::npos) {
    token.remove_prefix(1);
  }
  while (!token.empty() && std::string_view("\"'«»“”„(),.:;!?-[]{}*`").find(token.back()) !=
                               std::string_view::npos) {
    token.remove_suffix(1);
  }
  if (token.empty()) return;
  int cyr = 0, lat = 0, oth = 0;
  bool lowerSeen = false, camel = false, code = false;
  for (std::size_t i = 0; i < token.size();) {
    uint32_t cp = nextCodePoint(token, i);
    if (isCyrillic(cp)) {
      cyr++;
    } else if (isLatinLetter(cp)) {
      lat++;
      if (cp >= 'a' && cp <= 'z') lowerSeen = true;
      if (cp >= 'A' && cp <= 'Z' && lowerSeen) camel = true;
    } else if (isOtherLetter(cp)) {
      oth++;
    } else if (cp != '\'' && cp != '-' && cp != 0x2019) {
      code = true;
    }
  }
  if (code || camel) return;
  if (cyr > 0 && cyr >= lat) {
    s.cyrillic++;
  } else if (lat > 0) {
    s.latin++;
    std::string word;
    for (char c : token) word += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    scoreLatinWord(word, s);
  } else if (oth > 0) {
    s.other++;
  }
}

// Names of the language in the instruction; a user's own name is used as written.
std::string_view englishName(std::string_view name) {
  static const std::map<std::string, std::string_view, std::less<>> kAliases = {
      {"auto", ""},           {"ru", kRussian},      {"russian", kRussian},
      {"русский", kRussian},  {"русский язык", kRussian}, {"по-русски", kRussian},
      {"en", "English"},      {"english", "English"}, {"английский", "English"},
      {"de", "German"},       {"german", "German"},   {"deutsch", "German"},
      {"немецкий", "German"}, {"fr", "French"},       {"french", "French"},
      {"français", "French"}, {"francais", "French"}, {"французский", "French"},
      {"es", "Spanish"},      {"spanish", "Spanish"}, {"español", "Spanish"},
      {"espanol", "Spanish"}, {"испанский", "Spanish"},   {"Русский", kRussian},
      {"Английский", "English"}, {"Немецкий", "German"}, {"Французский", "French"},
      {"Испанский", "Spanish"}};
  std::string key = lowerAscii(base::TrimSpace(name));
  auto it = kAliases.find(key);
  return it == kAliases.end() ? std::string_view() : it->second;
}

std::string instructionFor(std::string_view language) {
  if (language == kRussian) {
    return "Отвечай на русском языке, на каком бы языке ни было написано остальное в этом "
           "сообщении.";
  }
  return base::Sprintf("Answer in %s, whatever language the rest of this message is written in.",
                       std::string(language).c_str());
}

base::Result<std::string> normalize(std::string_view key, std::string_view value) {
  if (base::Error err = config::ValidateSetting(std::string(key), std::string(value))) return err;
  if (key == "ANSWER_LANGUAGE") {
    std::string v(base::TrimSpace(value));
    if (v.empty() || lowerAscii(v) == "auto") v = "auto";
    return v;
  }
  if (key == "PROFILE") {
    if (value.empty()) return std::string();
    base::Result<Profile> p = LoadProfile(value);
    if (!p.ok()) return p.error();
    return std::string(value);
  }
  if (key == "PROFILE_MAX_CHARS") {
    int64_t v = 0;
    if (!config::ParseInt(std::string(base::TrimSpace(value)), &v) || v < 1000 || v > 10'000'000) {
      return base::Error::New("предел профиля: целое число от 1000 до 10000000 символов");
    }
    return std::to_string(v);
  }
  if (key == "PROFILE_SKIP") {
    std::string out;
    for (const std::string& type : splitTypes(value)) {
      if (BuiltinPrompt(type).empty()) {
        return base::Error::New("неизвестный тип вопроса «" + type +
                                "» (general, sql, algo, design, review, quiz)");
      }
      if ((',' + out + ',').find(',' + type + ',') != std::string::npos) continue;
      if (!out.empty()) out += ',';
      out += type;
    }
    return out;
  }
  return base::Error::New("неизвестная настройка " + std::string(key));
}

// A warning is printed once for what it says, not at every question.
void warnOnce(const std::string& text) {
  static std::mutex mu;
  static std::set<std::string> said;
  {
    std::lock_guard lock(mu);
    if (!said.insert(text).second) return;
  }
  console::CleanPrint(text);
}

}  // namespace

Settings CurrentSettings() {
  // Read through the configuration's layers (environment, settings file, .env) at every
  // question, so a saved change counts from the next one.
  auto text = [](const char* key) { return config::LookupSetting(key).Value.value_or(""); };
  Settings s;
  s.AnswerLanguage = text("ANSWER_LANGUAGE");
  if (s.AnswerLanguage.empty()) s.AnswerLanguage = "auto";
  s.Profile = text("PROFILE");
  s.MaxChars = config::getEnvIntWithDefault("PROFILE_MAX_CHARS", 48000);
  std::string skip = text("PROFILE_SKIP");
  {
    std::lock_guard lock(settingsMu);
    if (auto it = changed.find("ANSWER_LANGUAGE"); it != changed.end()) s.AnswerLanguage = it->second;
    if (auto it = changed.find("PROFILE"); it != changed.end()) s.Profile = it->second;
    if (auto it = changed.find("PROFILE_MAX_CHARS"); it != changed.end()) {
      s.MaxChars = std::stoll(it->second);
    }
    if (auto it = changed.find("PROFILE_SKIP"); it != changed.end()) skip = it->second;
  }
  s.Skip = splitTypes(skip);
  return s;
}

base::Error ChangeSetting(std::string_view key, std::string_view value) {
  base::Result<std::string> v = normalize(key, value);
  if (!v.ok()) return v.error();
  std::lock_guard lock(settingsMu);
  // A writer that stores the setting makes it part of the configuration itself.
  if (writer) return writer(std::string(key), v.value());
  changed[std::string(key)] = v.value();
  return {};
}

void SetSettingWriter(SettingWriter w) {
  std::lock_guard lock(settingsMu);
  writer = std::move(w);
}

void ForgetChangedSettings() {
  std::lock_guard lock(settingsMu);
  changed.clear();
}

std::string DetectLanguage(std::string_view text) {
  Scores s;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); i++) {
    if (i == text.size() || text[i] == ' ' || text[i] == '\n' || text[i] == '\t' ||
        text[i] == '\r') {
      if (i > start) scoreToken(text.substr(start, i - start), s);
      start = i + 1;
    }
  }
  if (s.cyrillic == 0 && s.latin == 0) return {};
  if (s.other > s.cyrillic + s.latin) return {};
  if (s.cyrillic > 0 && s.cyrillic * 2 >= s.latin) return std::string(kRussian);
  std::string_view best = "English";
  int bestScore = s.latinLanguage["English"];
  for (const auto& [lang, score] : s.latinLanguage) {
    if (score > bestScore) best = lang, bestScore = score;
  }
  return std::string(best);
}

std::string LanguageInstruction(std::string_view setting, std::string_view question,
                                const std::vector<config::HistoryEntry>& history) {
  std::string_view trimmed = base::TrimSpace(setting);
  if (!trimmed.empty() && lowerAscii(trimmed) != "auto") {
    std::string_view known = englishName(trimmed);
    return instructionFor(known.empty() ? trimmed : known);
  }
  std::string language = DetectLanguage(question);
  for (auto it = history.rbegin(); language.empty() && question.empty() && it != history.rend();
       ++it) {
    if (it->User.rfind(kScreenshotQuestion, 0) == 0) continue;
    language = DetectLanguage(it->User);
  }
  if (language.empty() && !question.empty()) {
    // A question in a script the detector does not know.
    return "Answer in the language of the user's last question, whatever language the rest of "
           "this message is written in.";
  }
  return instructionFor(language.empty() ? kRussian : language);
}

std::string ProfileSection(const Profile& p) {
  static const std::map<std::string_view, std::string_view> kTitles = {
      {"cv", "CV / resume"}, {"job", "Job description"}, {"notes", "Notes"}};
  std::string body;
  for (const PartText& part : p.Parts) {
    std::string_view text = base::TrimSpace(part.Text);
    if (text.empty()) continue;
    body += "\n## ";
    body += kTitles.at(part.Part);
    body += "\n";
    body += text;
    body += "\n";
  }
  if (body.empty()) return {};
  return "<user_profile name=\"" + p.Name +
         "\">\nThe user's own material (the candidate at this interview): draw on it where it "
         "helps the answer.\n" +
         body + "</user_profile>";
}

std::string ComposeSystemPrompt(std::string_view prompt, std::string_view question,
                                const std::vector<config::HistoryEntry>& history) {
  std::string_view type = PromptTypeOf(prompt);
  Settings settings = CurrentSettings();
  std::string out;
  if (type.empty()) {
    out = std::string(prompt);
  } else {
    PromptChoice choice = EffectivePrompt(type);
    if (!choice.Notice.empty()) console::CleanPrint("⚠️ " + choice.Notice);
    out = std::move(choice.Text);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  out += "\n\n";
  out += LanguageInstruction(settings.AnswerLanguage, question, history);
  if (settings.Profile.empty()) return out;
  if (!type.empty() &&
      std::find(settings.Skip.begin(), settings.Skip.end(), type) != settings.Skip.end()) {
    return out;
  }
  base::Result<Profile> p = LoadProfile(settings.Profile);
  if (!p.ok()) {
    warnOnce("⚠️ Профиль не добавлен к вопросу: " + p.error().message());
    return out;
  }
  for (const PartText& part : p->Parts) {
    if (!part.Error.empty()) {
      warnOnce(base::Sprintf("⚠️ Профиль «%s»: %s не прочитан: %s", p->Name.c_str(),
                             part.File.c_str(), part.Error.c_str()));
    }
  }
  if (static_cast<int64_t>(p->Chars) > settings.MaxChars) {
    warnOnce(base::Sprintf(
        "⚠️ Профиль «%s»: %zu символов, больше предела PROFILE_MAX_CHARS (%lld); отправляется "
        "целиком",
        p->Name.c_str(), p->Chars, static_cast<long long>(settings.MaxChars)));
  }
  std::string section = ProfileSection(p.value());
  if (!section.empty()) out += "\n\n" + section;
  return out;
}

std::string ProfileStatusLine() {
  Settings s = CurrentSettings();
  if (s.Profile.empty()) return "👤 Профиль: не выбран";
  base::Result<Profile> p = LoadProfile(s.Profile);
  if (!p.ok()) return "👤 Профиль: «" + s.Profile + "» — " + p.error().message();
  return base::Sprintf("👤 Профиль: «%s», %zu символов (~%zu токенов)", s.Profile.c_str(),
                       p->Chars, p->Tokens);
}

}  // namespace profile
