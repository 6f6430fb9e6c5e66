#include "history/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>

#include "base/text.h"

namespace history {
namespace {

base::Error sqliteError(sqlite3* db, const char* what) {
  return base::Error::New(base::Sprintf("%s: %s", what, db ? sqlite3_errmsg(db) : "нет базы"));
}

// Statement with its bindings, finalised on every way out.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    rc_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr);
  }
  ~Stmt() { sqlite3_finalize(st_); }
  bool ok() const { return rc_ == SQLITE_OK; }
  Stmt& bind(int i, int64_t v) {
    sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  Stmt& bind(int i, std::string_view v) {
    sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& blob(int i, const std::string& v) {
    if (v.empty()) sqlite3_bind_null(st_, i);
    else sqlite3_bind_blob(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  int step() { return rc_ = sqlite3_step(st_); }
  int64_t i64(int c) const { return sqlite3_column_int64(st_, c); }
  std::string text(int c) const {
    const void* p = sqlite3_column_blob(st_, c);
    int n = sqlite3_column_bytes(st_, c);
    return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
  }
  int rc() const { return rc_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
  int rc_;
};

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS sessions(
  id INTEGER PRIMARY KEY,
  tab_id INTEGER NOT NULL,
  started_ms INTEGER NOT NULL,
  updated_ms INTEGER NOT NULL,
  first_question TEXT NOT NULL,
  dialog_count INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS sessions_started ON sessions(started_ms DESC, id DESC);
CREATE TABLE IF NOT EXISTS dialogs(
  id INTEGER PRIMARY KEY,
  session_id INTEGER NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  tab_id INTEGER NOT NULL,
  question_type TEXT NOT NULL,
  source TEXT NOT NULL,
  hotkey TEXT NOT NULL,
  question TEXT NOT NULL,
  answer TEXT NOT NULL,
  model TEXT NOT NULL,
  asked_ms INTEGER NOT NULL,
  answered_ms INTEGER NOT NULL,
  thumbnail BLOB);
CREATE INDEX IF NOT EXISTS dialogs_session ON dialogs(session_id, id);
CREATE VIRTUAL TABLE IF NOT EXISTS dialogs_fts USING fts5(
  question, answer, content='dialogs', content_rowid='id',
  tokenize='unicode61 remove_diacritics 2');
CREATE TRIGGER IF NOT EXISTS dialogs_ai AFTER INSERT ON dialogs BEGIN
  INSERT INTO dialogs_fts(rowid, question, answer) VALUES (new.id, new.question, new.answer);
END;
CREATE TRIGGER IF NOT EXISTS dialogs_ad AFTER DELETE ON dialogs BEGIN
  INSERT INTO dialogs_fts(dialogs_fts, rowid, question, answer)
    VALUES ('delete', old.id, old.question, old.answer);
END;
)sql";

// Opens, sets the connection up and checks the file; the result code tells a damaged file
// from one that cannot be had at all.
int openAndCheck(const std::string& path, sqlite3** out, std::string* why) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  auto fail = [&](int code) {
    *why = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    sqlite3_close_v2(db);
    return code;
  };
  if (rc != SQLITE_OK) return fail(rc);
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  // A read-only file opens read-only without complaint; that is not a history we can keep.
  if (sqlite3_db_readonly(db, "main") == 1) {
    *why = "файл только для чтения";
    sqlite3_close_v2(db);
    return SQLITE_READONLY;
  }
  // WAL: a reader never waits for the writer, and a killed process loses no committed dialog.
  for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL",
                          "PRAGMA foreign_keys=ON", "PRAGMA secure_delete=ON"}) {
    rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return fail(rc);
  }
  rc = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(rc);
  // quick_check reads every page of a small file; on a large one it still costs milliseconds
  // per megabyte, so start-up checks the structure of the tables we touch instead.
  sqlite3_stmt* st = nullptr;
  rc = sqlite3_prepare_v2(
      db, "SELECT count(*) FROM sessions UNION ALL SELECT max(id) FROM dialogs", -1, &st, nullptr);
  if (rc == SQLITE_OK) {
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_OK) return fail(rc);
  *out = db;
  return SQLITE_OK;
}

std::string timeSuffix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// Creates the file owner-only before SQLite sees it, so no other user can ever read it; the
// WAL and shared-memory files take their mode from it.
base::Error prepareFile(const std::string& path) {
  std::filesystem::path p(path);
  std::error_code ec;
  if (p.has_parent_path()) {
    std::filesystem::create_directories(p.parent_path(), ec);
    if (ec) {
      return base::Error::New(base::Sprintf("не удалось создать папку %s: %s",
                                            p.parent_path().c_str(), ec.message().c_str()));
    }
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return base::Error::New(
        base::Sprintf("не удалось открыть %s: %s", path.c_str(), std::strerror(errno)));
  }
  ::fchmod(fd, 0600);
  ::close(fd);
  return {};
}

}  // namespace

// A file we may not open (its mode, a link in its place) or that is no database is set aside
// like a damaged one; a full or read-only disk is not the file's fault and leaves it alone.
static bool worthSettingAside(int rc) {
  switch (rc & 0xff) {
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return true;
    default:
      return false;
  }
}

Store::Opened Store::Open(const std::string& path) {
  Opened out;
  int rc = SQLITE_OK;
  sqlite3* db = nullptr;
  std::string why;
  if (base::Error err = prepareFile(path)) {
    const int e = errno;
    why = err.message();
    rc = (e == EACCES || e == EPERM || e == ELOOP) ? SQLITE_CANTOPEN : SQLITE_IOERR;
  } else {
    rc = openAndCheck(path, &db, &why);
  }
  if (rc != SQLITE_OK && worthSettingAside(rc) && ::access(path.c_str(), F_OK) == 0) {
    std::string aside = path + ".damaged-" + timeSuffix();
    if (::rename(path.c_str(), aside.c_str()) == 0) {
      // The journal files belong to the set-aside file; a fresh one must not replay them.
      for (const char* ext : {"-wal", "-shm"}) {
        std::string from = path + ext;
        if (::access(from.c_str(), F_OK) == 0) ::rename(from.c_str(), (aside + ext).c_str());
      }
      out.setAside = aside;
      out.err = base::Error::New(why);
      if (base::Error err = prepareFile(path)) {
        out.err = err;
        return out;
      }
      rc = openAndCheck(path, &db, &why);
    }
  }
  if (rc != SQLITE_OK) {
    out.err = base::Error::New(why);
    return out;
  }
  out.store.reset(new Store(db, path));
  return out;
}

Store::Store(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}

Store::~Store() { sqlite3_close_v2(db_); }

base::Error Store::exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return sqliteError(db_, "ошибка базы истории");
  }
  return {};
}

base::Error Store::Append(Dialog& d) {
  std::lock_guard lock(mu_);
  if (base::Error err = exec("BEGIN IMMEDIATE")) return err;
  auto rollback = [&](const char* what) {
    base::Error err = sqliteError(db_, what);
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return err;
  };
  int64_t session = 0;
  if (auto it = tabSessions_.find(d.Tab); it != tabSessions_.end()) {
    Stmt check(db_, "SELECT 1 FROM sessions WHERE id=?1");
    check.bind(1, it->second);
    if (check.step() == SQLITE_ROW) session = it->second;
  }
  if (session == 0) {
    Stmt ins(db_,
             "INSERT INTO sessions(tab_id, started_ms, updated_ms, first_question) "
             "VALUES (?1, ?2, ?2, ?3)");
    ins.bind(1, d.Tab).bind(2, d.AskedMs).bind(3, d.Question);
    if (ins.step() != SQLITE_DONE) return rollback("не удалось сохранить сессию");
    session = sqlite3_last_insert_rowid(db_);
  }
  Stmt ins(db_,
           "INSERT INTO dialogs(session_id, tab_id, question_type, source, hotkey, question, "
           "answer, model, asked_ms, answered_ms, thumbnail) "
           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
  ins.bind(1, session).bind(2, d.Tab).bind(3, d.QuestionType).bind(4, d.Source).bind(5, d.Hotkey);
  ins.bind(6, d.Question).bind(7, d.Answer).bind(8, d.Model).bind(9, d.AskedMs);
  ins.bind(10, d.AnsweredMs).blob(11, d.Thumbnail);
  if (ins.step() != SQLITE_DONE) return rollback("не удалось сохранить диалог");
  d.Id = sqlite3_last_insert_rowid(db_);
  d.SessionId = session;
  Stmt upd(db_,
           "UPDATE sessions SET dialog_count = dialog_count + 1, "
           "updated_ms = max(updated_ms, ?2) WHERE id = ?1");
  upd.bind(1, session).bind(2, d.AnsweredMs);
  if (upd.step() != SQLITE_DONE) return rollback("не удалось обновить сессию");
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return rollback("не удалось записать диалог");
  }
  tabSessions_[d.Tab] = session;
  return {};
}

void Store::BindTab(int64_t tab, int64_t sessionId) {
  std::lock_guard lock(mu_);
  tabSessions_[tab] = sessionId;
}

namespace {

Session readSession(const Stmt& s) {
  Session out;
  out.Id = s.i64(0);
  out.Tab = s.i64(1);
  out.StartedMs = s.i64(2);
  out.UpdatedMs = s.i64(3);
  out.DialogCount = s.i64(4);
  out.FirstQuestion = s.text(5);
  return out;
}

constexpr const char* kDialogColumns =
    "d.id, d.session_id, d.tab_id, d.question_type, d.source, d.hotkey, d.model, d.asked_ms, "
    "d.answered_ms";

void readDialogHead(const Stmt& s, Dialog& d) {
  d.Id = s.i64(0);
  d.SessionId = s.i64(1);
  d.Tab = s.i64(2);
  d.QuestionType = s.text(3);
  d.Source = s.text(4);
  d.Hotkey = s.text(5);
  d.Model = s.text(6);
  d.AskedMs = s.i64(7);
  d.AnsweredMs = s.i64(8);
}

}  // namespace

base::Result<std::vector<Session>> Store::ListSessions(int64_t limit) {
  std::lock_guard lock(mu_);
  Stmt s(db_,
         "SELECT id, tab_id, started_ms, updated_ms, dialog_count, first_question FROM sessions "
         "ORDER BY started_ms DESC, id DESC LIMIT ?1");
  s.bind(1, limit);
  std::vector<Session> out;
  while (s.step() == SQLITE_ROW) out.push_back(readSession(s));
  if (s.rc() != SQLITE_DONE) return sqliteError(db_, "не удалось прочитать историю");
  return out;
}

base::Result<Session> Store::GetSession(int64_t id) {
  std::lock_guard lock(mu_);
  Stmt s(db_,
         "SELECT id, tab_id, started_ms, updated_ms, dialog_count, first_question FROM sessions "
         "WHERE id = ?1");
  s.bind(1, id);
  if (s.step() == SQLITE_ROW) return readSession(s);
  if (s.rc() != SQLITE_DONE) return sqliteError(db_, "не удалось прочитать историю");
  return base::Error::New(base::Sprintf("сессия %lld не найдена", static_cast<long long>(id)));
}

base::Result<std::vector<Dialog>> Store::SessionDialogs(int64_t id, bool withThumbnails) {
  std::lock_guard lock(mu_);
  std::string sql = std::string("SELECT ") + kDialogColumns +
                    ", d.question, d.answer, " + (withThumbnails ? "d.thumbnail" : "NULL") +
                    " FROM dialogs d WHERE d.session_id = ?1 ORDER BY d.id";
  Stmt s(db_, sql.c_str());
  s.bind(1, id);
  std::vector<Dialog> out;
  while (s.step() == SQLITE_ROW) {
    Dialog& d = out.emplace_back();
    readDialogHead(s, d);
    d.Question = s.text(9);
    d.Answer = s.text(10);
    d.Thumbnail = s.text(11);
  }
  if (s.rc() != SQLITE_DONE) return sqliteError(db_, "не удалось прочитать сессию");
  return out;
}

base::Result<std::vector<Hit>> Store::Search(std::string_view text, int64_t limit) {
  std::vector<Hit> out;
  std::string query = FtsQuery(text);
  if (query.empty()) return out;
  std::lock_guard lock(mu_);
  // Newest first by rowid, the order dialogs were saved in: the index walks it backwards and
  // stops at the limit, so marks and snippets are made for the rows shown only, not for every
  // match of a common word (which took hundreds of milliseconds over 10,000 dialogs).
  std::string sql = std::string("SELECT ") + kDialogColumns +
                    ", highlight(dialogs_fts, 0, char(2), char(3)), "
                    "snippet(dialogs_fts, 1, char(2), char(3), '…', 24) "
                    "FROM dialogs_fts JOIN dialogs d ON d.id = dialogs_fts.rowid "
                    "WHERE dialogs_fts MATCH ?1 ORDER BY dialogs_fts.rowid DESC LIMIT ?2";
  Stmt s(db_, sql.c_str());
  if (!s.ok()) return sqliteError(db_, "ошибка поиска");
  s.bind(1, query).bind(2, limit);
  while (s.step() == SQLITE_ROW) {
    Hit& h = out.emplace_back();
    readDialogHead(s, h.Found);
    h.QuestionMarked = s.text(9);
    h.AnswerMarked = s.text(10);
  }
  if (s.rc() != SQLITE_DONE) return sqliteError(db_, "ошибка поиска");
  return out;
}

base::Result<std::vector<Dialog>> Store::SearchDialogs(std::string_view text, int64_t limit) {
  std::vector<Dialog> out;
  std::string query = FtsQuery(text);
  if (query.empty()) return out;
  std::lock_guard lock(mu_);
  std::string sql = std::string("SELECT * FROM (SELECT ") + kDialogColumns +
                    ", d.question, d.answer FROM dialogs_fts JOIN dialogs d ON d.id = "
                    "dialogs_fts.rowid WHERE dialogs_fts MATCH ?1 ORDER BY dialogs_fts.rowid DESC "
                    "LIMIT ?2) ORDER BY asked_ms, id";
  Stmt s(db_, sql.c_str());
  if (!s.ok()) return sqliteError(db_, "ошибка поиска");
  s.bind(1, query).bind(2, limit);
  while (s.step() == SQLITE_ROW) {
    Dialog& d = out.emplace_back();
    readDialogHead(s, d);
    d.Question = s.text(9);
    d.Answer = s.text(10);
  }
  if (s.rc() != SQLITE_DONE) return sqliteError(db_, "ошибка поиска");
  return out;
}

base::Result<bool> Store::DeleteSession(int64_t id) {
  std::lock_guard lock(mu_);
  Stmt s(db_, "DELETE FROM sessions WHERE id = ?1");
  s.bind(1, id);
  if (s.step() != SQLITE_DONE) return sqliteError(db_, "не удалось удалить сессию");
  bool found = sqlite3_changes(db_) > 0;
  for (auto it = tabSessions_.begin(); it != tabSessions_.end();) {
    it = it->second == id ? tabSessions_.erase(it) : std::next(it);
  }
  return found;
}

base::Error Store::DeleteAll() {
  std::lock_guard lock(mu_);
  tabSessions_.clear();
  // Deleted text must not linger in free pages of the file.
  if (base::Error err = exec("BEGIN IMMEDIATE; DELETE FROM dialogs; DELETE FROM sessions; "
                             "COMMIT; VACUUM")) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return err;
  }
  return {};
}

}  // namespace history
