#include "history/export.h"

#include <chrono>
#include <ctime>

#include "base/text.h"
#include "history/base64.h"

namespace history {
namespace {

base::TimePoint fromMs(int64_t ms) { return base::TimePoint(std::chrono::milliseconds(ms)); }

std::string iso(int64_t ms) { return base::FormatRFC3339Nano(fromMs(ms)); }

std::string human(int64_t ms, const char* fmt) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

const char* typeLabel(const std::string& t) {
  if (t == "text") return "Текст";
  if (t == "voice") return "Голос";
  if (t == "screenshot") return "Скриншот";
  if (t == "browser") return "Браузер";
  if (t == "sql") return "SQL";
  if (t == "algo") return "Алгоритмы";
  if (t == "design") return "System Design";
  if (t == "review") return "Code Review";
  if (t == "quiz") return "Квиз";
  return t.empty() ? "Вопрос" : t.c_str();
}

const char* sourceLabel(const std::string& s) {
  if (s == "microphone") return "микрофон";
  if (s == "system_audio") return "системный звук";
  return s.c_str();
}

// The question is quoted line by line, so nothing in it can start a heading or a list of its
// own in the document.
std::string quoted(const std::string& text) {
  std::string out = "> ";
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out += "> ";
  }
  return out;
}

void appendDialog(std::string& md, std::size_t n, const Dialog& d) {
  md += base::Sprintf("## %zu. %s", n, typeLabel(d.QuestionType));
  if (!d.Source.empty()) md += base::Sprintf(" (%s)", sourceLabel(d.Source));
  md += " · " + human(d.AskedMs, "%Y-%m-%d %H:%M:%S") + "\n\n";
  md += "**Вопрос:**\n\n" + quoted(d.Question) + "\n\n";
  md += "**Ответ:**\n\n" + d.Answer + "\n\n";
  md += "_Ответ получен " + human(d.AnsweredMs, "%H:%M:%S");
  if (!d.Model.empty()) md += " · модель " + d.Model;
  md += "_\n\n---\n\n";
}

}  // namespace

protocol::Json DialogJson(const Dialog& d, bool withThumbnail) {
  protocol::Json j = protocol::Json::object();
  j["id"] = d.Id;
  j["session_id"] = d.SessionId;
  j["tab_id"] = d.Tab;
  j["question_type"] = d.QuestionType;
  j["source"] = d.Source;
  j["hotkey"] = d.Hotkey;
  j["question"] = d.Question;
  j["answer"] = d.Answer;
  j["model"] = d.Model;
  j["asked"] = iso(d.AskedMs);
  j["answered"] = iso(d.AnsweredMs);
  j["asked_ms"] = d.AskedMs;
  j["answered_ms"] = d.AnsweredMs;
  if (withThumbnail && !d.Thumbnail.empty()) {
    j["thumbnail"] = "data:image/jpeg;base64," + EncodeBase64(d.Thumbnail);
  }
  return j;
}

protocol::Json SessionJson(const Session& s) {
  protocol::Json j = protocol::Json::object();
  j["id"] = s.Id;
  j["tab_id"] = s.Tab;
  j["started"] = iso(s.StartedMs);
  j["updated"] = iso(s.UpdatedMs);
  j["started_ms"] = s.StartedMs;
  j["updated_ms"] = s.UpdatedMs;
  j["dialog_count"] = s.DialogCount;
  j["first_question"] = s.FirstQuestion;
  return j;
}

std::string SessionMarkdown(const Session& s, const std::vector<Dialog>& dialogs) {
  std::string md = "# Сессия " + human(s.StartedMs, "%Y-%m-%d %H:%M") + "\n\n";
  md += base::Sprintf("Диалогов: %zu · вкладка %lld\n\n---\n\n", dialogs.size(),
                      static_cast<long long>(s.Tab));
  std::size_t n = 0;
  for (const Dialog& d : dialogs) appendDialog(md, ++n, d);
  return md;
}

protocol::Json SessionExportJson(const Session& s, const std::vector<Dialog>& dialogs) {
  protocol::Json j = protocol::Json::object();
  j["session"] = SessionJson(s);
  j["dialogs"] = protocol::Json::array();
  for (const Dialog& d : dialogs) j["dialogs"].push_back(DialogJson(d, true));
  return j;
}

std::string ResultsMarkdown(const std::string& query, const std::vector<Dialog>& dialogs) {
  std::string md = "# Поиск: " + query + "\n\n";
  md += base::Sprintf("Найдено диалогов: %zu\n\n---\n\n", dialogs.size());
  std::size_t n = 0;
  for (const Dialog& d : dialogs) appendDialog(md, ++n, d);
  return md;
}

protocol::Json ResultsExportJson(const std::string& query, const std::vector<Dialog>& dialogs) {
  protocol::Json j = protocol::Json::object();
  j["query"] = query;
  j["dialogs"] = protocol::Json::array();
  for (const Dialog& d : dialogs) j["dialogs"].push_back(DialogJson(d, false));
  return j;
}

}  // namespace history
