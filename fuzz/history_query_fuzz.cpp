// The page's history search text, made into a full-text query and run by the real store
// against a dialog that holds the same text. Besides memory errors it checks that the query
// is never one the index refuses (every operator of its language is taken as a separator),
// and that a text short enough to be searched whole finds the dialog that contains it, unless
// that dialog has no word to find at all.
#include <sqlite3.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "history/store.h"

namespace {

std::unique_ptr<history::Store> g_store;
int64_t g_tab = 0;

// ASCII letters and digits are words, anything else at or above 0x80 may be; the rest
// separates. Counts the runs the query builder would make terms of.
size_t runs(std::string_view text) {
  size_t n = 0;
  bool in = false;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    bool word =
        u >= 0x80 || (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
    if (word && !in) ++n;
    in = word;
  }
  return n;
}

// How many words the index makes of the text: its own tokenizer, with the store's settings.
sqlite3* g_words = nullptr;
int64_t wordsOf(std::string_view text) {
  sqlite3_stmt* put = nullptr;
  sqlite3_prepare_v2(g_words, "INSERT INTO t(rowid, x) VALUES (1, ?1)", -1, &put, nullptr);
  sqlite3_bind_text(put, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  if (sqlite3_step(put) != SQLITE_DONE) std::abort();
  sqlite3_finalize(put);
  sqlite3_stmt* count = nullptr;
  sqlite3_prepare_v2(g_words, "SELECT count(*) FROM v", -1, &count, nullptr);
  if (sqlite3_step(count) != SQLITE_ROW) std::abort();
  int64_t n = sqlite3_column_int64(count, 0);
  sqlite3_finalize(count);
  if (sqlite3_exec(g_words, "DELETE FROM t", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // In memory where there is a tmpfs: the fuzzer writes a dialog per input.
  const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string path = std::string(dir) + "/quorvel-fuzz-history-" + std::to_string(getpid()) + ".db";
  history::Store::Opened opened = history::Store::Open(path);
  if (!opened.store) std::abort();
  g_store = std::move(opened.store);
  static std::string s_path = path;
  std::atexit([] {
    for (const char* suffix : {"", "-wal", "-shm"}) unlink((s_path + suffix).c_str());
  });
  if (sqlite3_open(":memory:", &g_words) != SQLITE_OK ||
      sqlite3_exec(g_words,
                   "CREATE VIRTUAL TABLE t USING fts5(x, tokenize='unicode61 remove_diacritics 2');"
                   "CREATE VIRTUAL TABLE v USING fts5vocab(t, 'instance');",
                   nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string query = history::FtsQuery(text);
  if (query.size() > history::kMaxSearchBytes + 3 * history::kMaxSearchTerms + 1) std::abort();

  history::Dialog d;
  d.Tab = ++g_tab;  // a session of its own, removed below
  d.QuestionType = "text";
  d.Question = std::string(text);
  d.Answer = "-";
  if (base::Error err = g_store->Append(d)) std::abort();
  auto hits = g_store->Search(text, 5);
  if (!hits.ok()) std::abort();  // the index refused the query
  bool found = false;
  for (const history::Hit& h : hits.value()) found |= h.Found.Id == d.Id;
  if (!found && size <= history::kMaxSearchBytes && runs(text) <= history::kMaxSearchTerms &&
      wordsOf(text) > 0) {
    std::abort();  // a dialog that holds the whole text, and its words, was not found
  }
  if (!g_store->DeleteSession(d.SessionId).ok()) std::abort();
  return 0;
}
