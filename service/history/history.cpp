#include "history/history.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/channel.h"
#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "console/console.h"
#include "context/context.h"
#include "history/export.h"
#include "history/store.h"
#include "history/thumbnail.h"

namespace history {
namespace {

struct Item {
  std::optional<context::RecordedExchange> exchange;
  std::shared_ptr<std::promise<void>> done;  // a flush barrier
};

struct Keeper {
  Options opts;
  std::unique_ptr<Store> store;
  base::Channel<Item> queue{kWriteQueue};
  std::atomic<bool> saving{false};
  std::atomic<bool> dropNoticed{false};
  std::mutex noticeMu;
  std::string notice;  // the last problem, for pages that ask later
};

Keeper* keeper = nullptr;

int64_t ms(base::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Said once on the console and to every page, and kept for pages that open the panel later.
void reportProblem(const std::string& text) {
  {
    std::lock_guard lock(keeper->noticeMu);
    keeper->notice = text;
  }
  console::CleanPrint("⚠️ " + text);
  protocol::Broadcast(protocol::NewBroadcast("history_notice", text));
}

std::string currentNotice() {
  std::lock_guard lock(keeper->noticeMu);
  return keeper->notice;
}

void writeOne(context::RecordedExchange& ex) {
  Dialog d;
  d.Tab = ex.Tab;
  d.QuestionType = std::move(ex.QuestionType);
  d.Source = std::move(ex.Source);
  d.Hotkey = std::move(ex.Hotkey);
  d.Question = std::move(ex.User);
  d.Answer = std::move(ex.Assistant);
  d.Model = keeper->opts.Model;
  d.AskedMs = ms(ex.Asked);
  d.AnsweredMs = ms(ex.Answered);
  if (!ex.ImageBase64.empty()) d.Thumbnail = MakeThumbnail(ex.ImageBase64);
  if (base::Error err = keeper->store->Append(d)) {
    // A full disk, a file made read-only or taken away: saving stops for this run, answering
    // goes on, and the user hears about it once.
    keeper->saving = false;
    reportProblem("История больше не сохраняется: " + err.message());
  }
}

void writerLoop() {
  while (std::optional<Item> item = keeper->queue.Receive()) {
    if (item->exchange && keeper->saving) writeOne(*item->exchange);
    if (item->done) item->done->set_value();
  }
}

void record(context::RecordedExchange ex) {
  if (!keeper->saving) return;
  if (!keeper->queue.TrySend(Item{std::move(ex), nullptr})) {
    if (!keeper->dropNoticed.exchange(true)) {
      base::LogLine("History: write queue full, a dialog was not saved");
    }
  }
}

std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return ".";
}

// ---- commands ----

using Reply = std::function<void(protocol::Message)>;

void replyError(const Reply& reply, const std::string& text) {
  reply(protocol::NewDirectReply("error", "История: " + text));
}

protocol::Message withMeta(const char* type, protocol::Json meta) {
  protocol::Message m = protocol::NewDirectReply(type);
  m.Metadata = std::move(meta);
  return m;
}

void handleList(const Reply& reply) {
  protocol::Json meta = protocol::Json::object();
  meta["enabled"] = keeper->opts.Enabled;
  meta["saving"] = keeper->saving.load();
  meta["path"] = keeper->opts.Enabled ? keeper->opts.Path : "";
  meta["notice"] = currentNotice();
  meta["sessions"] = protocol::Json::array();
  if (keeper->store) {
    auto sessions = keeper->store->ListSessions(kListLimit);
    if (!sessions.ok()) return replyError(reply, sessions.error().message());
    for (const Session& s : sessions.value()) meta["sessions"].push_back(SessionJson(s));
  }
  reply(withMeta("history_sessions", std::move(meta)));
}

void handleSearch(const protocol::ClientMessage& msg, const Reply& reply) {
  auto hits = keeper->store->Search(msg.Content, kSearchLimit + 1);
  if (!hits.ok()) return replyError(reply, hits.error().message());
  protocol::Json meta = protocol::Json::object();
  std::string query = msg.Content.substr(0, kMaxSearchBytes);
  meta["query"] = base::NeutraliseControls(query);
  meta["more"] = static_cast<int64_t>(hits->size()) > kSearchLimit;
  meta["results"] = protocol::Json::array();
  int64_t n = 0;
  for (const Hit& h : hits.value()) {
    if (++n > kSearchLimit) break;
    protocol::Json j = DialogJson(h.Found, false);
    j.erase("question");
    j.erase("answer");
    j["question_marked"] = h.QuestionMarked;
    j["answer_marked"] = h.AnswerMarked;
    meta["results"].push_back(std::move(j));
  }
  reply(withMeta("history_results", std::move(meta)));
}

void handleOpen(const protocol::ClientMessage& msg, const Reply& reply) {
  auto session = keeper->store->GetSession(msg.SessionId);
  if (!session.ok()) return replyError(reply, session.error().message());
  auto dialogs = keeper->store->SessionDialogs(msg.SessionId, true);
  if (!dialogs.ok()) return replyError(reply, dialogs.error().message());
  protocol::Json meta = protocol::Json::object();
  meta["session"] = SessionJson(session.value());
  meta["dialogs"] = protocol::Json::array();
  for (const Dialog& d : dialogs.value()) meta["dialogs"].push_back(DialogJson(d, true));
  reply(withMeta("history_session", std::move(meta)));
}

void handleContinue(const protocol::ClientMessage& msg, const Reply& reply) {
  auto dialogs = keeper->store->SessionDialogs(msg.SessionId, false);
  if (!dialogs.ok()) return replyError(reply, dialogs.error().message());
  if (dialogs->empty()) {
    return replyError(reply, base::Sprintf("сессия %lld не найдена",
                                           static_cast<long long>(msg.SessionId)));
  }
  config::State& st = config::GetState();
  const int64_t tab = msg.TabId != 0 ? msg.TabId : st.GetCurrentTabId();
  // Straight into the tab's history, not through the recorder: these dialogs are saved already.
  // A conversation's transcript lines are kept for reading and search; the model is given the
  // answered questions.
  for (Dialog& d : dialogs.value()) {
    if (d.QuestionType == "transcript") continue;
    st.AddToHistoryForTab(tab, std::move(d.Question), std::move(d.Answer));
  }
  keeper->store->BindTab(tab, msg.SessionId);
  auto [count, size] = st.GetDialogCountAndSizeForTab(tab);
  base::Logf("History: session %lld continued in tab %lld",
             static_cast<long long>(msg.SessionId), static_cast<long long>(tab));
  protocol::Json meta = protocol::Json::object();
  meta["session_id"] = msg.SessionId;
  meta["tab_id"] = tab;
  meta["dialog_count"] = static_cast<int64_t>(dialogs->size());
  reply(withMeta("history_continued", std::move(meta)));
  protocol::BroadcastContextUpdateForTab(tab, count, size);
}

void handleExport(const protocol::ClientMessage& msg, const Reply& reply) {
  protocol::Json meta = protocol::Json::object();
  if (msg.SessionId != 0) {
    auto session = keeper->store->GetSession(msg.SessionId);
    if (!session.ok()) return replyError(reply, session.error().message());
    auto dialogs = keeper->store->SessionDialogs(msg.SessionId, true);
    if (!dialogs.ok()) return replyError(reply, dialogs.error().message());
    std::string stem = base::Sprintf("quorvel-session-%lld", static_cast<long long>(session->Id));
    meta["name"] = stem;
    meta["markdown"] = SessionMarkdown(session.value(), dialogs.value());
    meta["json"] = SessionExportJson(session.value(), dialogs.value())
                       .dump(2, ' ', false, protocol::Json::error_handler_t::replace);
  } else {
    if (FtsQuery(msg.Content).empty()) return replyError(reply, "ничего не найдено");
    auto dialogs = keeper->store->SearchDialogs(msg.Content, kExportLimit);
    if (!dialogs.ok()) return replyError(reply, dialogs.error().message());
    if (dialogs->empty()) return replyError(reply, "ничего не найдено");
    std::string query = msg.Content.substr(0, kMaxSearchBytes);
    meta["name"] = "quorvel-search";
    meta["markdown"] = ResultsMarkdown(query, dialogs.value());
    meta["json"] = ResultsExportJson(query, dialogs.value()).dump(2, ' ', false,
                                                          protocol::Json::error_handler_t::replace);
  }
  reply(withMeta("history_export", std::move(meta)));
}

void handleDelete(const protocol::ClientMessage& msg, const Reply& reply) {
  auto found = keeper->store->DeleteSession(msg.SessionId);
  if (!found.ok()) return replyError(reply, found.error().message());
  if (!found.value()) {
    return replyError(reply, base::Sprintf("сессия %lld не найдена",
                                           static_cast<long long>(msg.SessionId)));
  }
  base::Logf("History: session %lld deleted", static_cast<long long>(msg.SessionId));
  protocol::Json meta = protocol::Json::object();
  meta["session_id"] = msg.SessionId;
  reply(withMeta("history_deleted", std::move(meta)));
}

void handleDeleteAll(const Reply& reply) {
  if (base::Error err = keeper->store->DeleteAll()) return replyError(reply, err.message());
  base::LogLine("History: every session deleted");
  protocol::Json meta = protocol::Json::object();
  meta["all"] = true;
  reply(withMeta("history_deleted", std::move(meta)));
}

}  // namespace

Options OptionsFromEnvironment() {
  Options o;
  o.Enabled = config::getEnvBoolWithDefault("SAVE_HISTORY", true);
  o.Model = config::Get()->Model;
  if (const char* f = std::getenv("HISTORY_FILE"); f && *f) {
    o.Path = f;
  } else if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') {
    o.Path = std::string(x) + "/quorvel/history.db";
  } else {
    o.Path = homeDir() + "/.local/share/quorvel/history.db";
  }
  return o;
}

void Start(Options opts) {
  if (keeper) return;
  keeper = new Keeper;  // lives until the process ends: answering threads may still record
  keeper->opts = std::move(opts);
  if (!keeper->opts.Enabled) {
    base::LogLine("History: saving is off (SAVE_HISTORY=false)");
    return;
  }
  Store::Opened opened = Store::Open(keeper->opts.Path);
  if (!opened.setAside.empty()) {
    reportProblem(base::Sprintf("Файл истории был повреждён (%s) и сохранён как %s; начата "
                                "новая история",
                                opened.err.message().c_str(), opened.setAside.c_str()));
  }
  if (!opened.store) {
    reportProblem(base::Sprintf("История не сохраняется: %s (%s)", opened.err.message().c_str(),
                                keeper->opts.Path.c_str()));
    return;
  }
  keeper->store = std::move(opened.store);
  keeper->saving = true;
  std::thread(writerLoop).detach();
  context::SetExchangeRecorder(record);
}

void Flush() {
  if (!keeper || !keeper->store) return;
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> f = done->get_future();
  if (!keeper->queue.Send(Item{std::nullopt, done})) return;
  f.wait();
}

bool IsHistoryCommand(std::string_view type) { return type.substr(0, 8) == "history_"; }

void HandleCommand(const protocol::ClientMessage& msg, const Reply& reply) {
  const std::string& type = msg.Type;
  base::Logf("History command from web interface: %s", type.c_str());
  if (!keeper) return replyError(reply, "не запущена");
  if (type == "history_list") return handleList(reply);
  static const char* known[] = {"history_search", "history_open",   "history_continue",
                                "history_export", "history_delete", "history_delete_all"};
  bool isKnown = false;
  for (const char* k : known) isKnown = isKnown || type == k;
  if (!isKnown) return replyError(reply, "неизвестная команда " + type);
  if (!keeper->opts.Enabled) return replyError(reply, "сохранение выключено (SAVE_HISTORY=false)");
  if (!keeper->store) {
    std::string n = currentNotice();
    return replyError(reply, n.empty() ? "база недоступна" : n);
  }
  if (type == "history_search") return handleSearch(msg, reply);
  if (type == "history_open") return handleOpen(msg, reply);
  if (type == "history_continue") return handleContinue(msg, reply);
  if (type == "history_export") return handleExport(msg, reply);
  if (type == "history_delete") return handleDelete(msg, reply);
  if (type == "history_delete_all") return handleDeleteAll(reply);
}

}  // namespace history
