#pragma once

#include <string>
#include <vector>

#include "history/store.h"
#include "protocol/message.h"

namespace history {

// A dialog as the page and the JSON export show it; times as RFC 3339 local time.
protocol::Json DialogJson(const Dialog& d, bool withThumbnail);
protocol::Json SessionJson(const Session& s);

// A saved session, or a set of search results, as a Markdown document a person can read and
// as a JSON document a program can. Answers are kept as the Markdown the model wrote.
std::string SessionMarkdown(const Session& s, const std::vector<Dialog>& dialogs);
protocol::Json SessionExportJson(const Session& s, const std::vector<Dialog>& dialogs);
std::string ResultsMarkdown(const std::string& query, const std::vector<Dialog>& dialogs);
protocol::Json ResultsExportJson(const std::string& query, const std::vector<Dialog>& dialogs);

}  // namespace history
