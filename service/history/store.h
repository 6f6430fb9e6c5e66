#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct sqlite3;

// The saved interview history: one SQLite file (WAL) of sessions and their dialogs, with a
// full-text index over every question and answer. A session is one tab of one run of the
// service, from its first saved dialog on; a tab that continues a saved session adds to it.
namespace history {

struct Dialog {
  int64_t Id = 0;
  int64_t SessionId = 0;
  int64_t Tab = 0;
  std::string QuestionType;
  std::string Source;  // "microphone" / "system_audio" for a per-source voice answer
  std::string Hotkey;
  std::string Question;
  std::string Answer;
  std::string Model;
  int64_t AskedMs = 0;     // Unix time in milliseconds
  int64_t AnsweredMs = 0;
  std::string Thumbnail;   // JPEG bytes, empty unless the question was a screenshot
};

struct Session {
  int64_t Id = 0;
  int64_t Tab = 0;
  int64_t StartedMs = 0;
  int64_t UpdatedMs = 0;
  int64_t DialogCount = 0;
  std::string FirstQuestion;
};

// One search match. The marked texts carry the matching words between kMarkOpen and
// kMarkClose, characters that never occur in typed text, so a page can mark them without
// treating anything else as markup.
struct Hit {
  Dialog Found;  // without thumbnail
  std::string QuestionMarked;
  std::string AnswerMarked;
};
inline constexpr char kMarkOpen = '\x02';
inline constexpr char kMarkClose = '\x03';

// The page's search text as an FTS5 query that can only mean "all of these words" (the last
// one also as a prefix): every operator, quote and bracket of the query language is taken as
// a separator, and very long input is cut. Empty when nothing searchable is left.
std::string FtsQuery(std::string_view text);
inline constexpr std::size_t kMaxSearchBytes = 1000;
inline constexpr std::size_t kMaxSearchTerms = 16;

// Every method may be called from any thread; one connection, one lock.
class Store {
 public:
  struct Opened {
    std::unique_ptr<Store> store;  // null when no database could be had at all
    std::string setAside;          // where a damaged file was moved, when one was
    base::Error err;               // why there is no store, or what was wrong with the old file
  };
  // Creates the directory (0700) and the file (0600) when missing. A file that is not a
  // database, or a damaged one, is renamed beside itself with a ".damaged-<time>" suffix
  // (never deleted) and a fresh one is made in its place.
  static Opened Open(const std::string& path);
  ~Store();

  // Saves one dialog into its tab's session (a new session for a tab without one).
  base::Error Append(Dialog& d);
  // From now on the tab's dialogs go into this session.
  void BindTab(int64_t tab, int64_t sessionId);

  base::Result<std::vector<Session>> ListSessions(int64_t limit);
  base::Result<Session> GetSession(int64_t id);
  base::Result<std::vector<Dialog>> SessionDialogs(int64_t id, bool withThumbnails);
  // Newest first; at most `limit` hits.
  base::Result<std::vector<Hit>> Search(std::string_view text, int64_t limit);
  // Whole dialogs (no thumbnails) that match, oldest first, for an export of the results.
  base::Result<std::vector<Dialog>> SearchDialogs(std::string_view text, int64_t limit);
  // False when there was no such session.
  base::Result<bool> DeleteSession(int64_t id);
  base::Error DeleteAll();

 private:
  Store(sqlite3* db, std::string path);
  base::Error exec(const char* sql);
  std::mutex mu_;
  sqlite3* db_;
  std::string path_;
  std::map<int64_t, int64_t> tabSessions_;
};

}  // namespace history
