#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "protocol/message.h"

// Keeps every answered exchange in the saved history as it ends, on a writer thread of its own
// so the answering threads never wait for the disk, and answers the page's history commands.
namespace history {

struct Options {
  bool Enabled = true;  // SAVE_HISTORY=false: nothing is opened, nothing written
  std::string Path;     // HISTORY_FILE, or $XDG_DATA_HOME/quorvel/history.db
  std::string Model;    // the chat model's name, saved with each dialog
};
// From the environment (after the .env file has filled it in) and the configuration.
Options OptionsFromEnvironment();

// Opens the database (setting a damaged one aside), starts the writer and begins recording
// the exchanges that the context module reports. Call once, before the first question.
void Start(Options opts);
// Returns when everything recorded so far has been written (or given up on).
void Flush();

// The page's commands whose type begins with "history_"; replies go to `reply`.
bool IsHistoryCommand(std::string_view type);
void HandleCommand(const protocol::ClientMessage& msg,
                   const std::function<void(protocol::Message)>& reply);

// How many recorded exchanges may wait for the writer before new ones are dropped (with one
// notice): far more than can end while one is being written.
inline constexpr std::size_t kWriteQueue = 1024;
inline constexpr int64_t kListLimit = 200;
inline constexpr int64_t kSearchLimit = 30;
inline constexpr int64_t kExportLimit = 1000;

}  // namespace history
