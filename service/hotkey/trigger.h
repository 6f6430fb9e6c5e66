#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

// `quorvel-server --trigger NAME`: lets the desktop's own keyboard settings (GNOME custom
// shortcuts, KDE, sway's bindsym, i3) run a hotkey where no program may own global keys. The
// command reaches the running service through a Unix socket that only its owner can open: no
// network port, so no web page and no other user can send hotkeys this way.
namespace hotkey {

// $XDG_RUNTIME_DIR/quorvel/trigger.sock, or /tmp/quorvel-<uid>/trigger.sock without it.
std::string TriggerSocketPath();

// Listens on the socket on a thread of its own; each request names one hotkey, which
// onName queues. Returns an error (and listens nowhere) when the directory is not ours alone
// or another running service already answers there.
base::Error StartTriggerSocket(std::function<void(const std::string&)> onName);

// The client: sends name, waits for the answer and returns the process exit status (0 taken,
// 2 unknown name or bad use, 3 no service), printing a line on stderr when it fails.
int RunTriggerCommand(const std::string& name);

namespace internal {

// Gathers one line (a request's hotkey name, or the service's reply) from what the reads of a
// socket return. The outcome depends on the bytes alone, never on how the reads split them: a
// line longer than `limit` bytes is refused wherever its line end falls.
class LineReader {
 public:
  enum class State { kMore, kLine, kTooLong };
  explicit LineReader(std::size_t limit) : limit_(limit) {}
  State Add(std::string_view piece);
  const std::string& Line() const { return line_; }  // without its line end; once kLine

 private:
  std::size_t limit_;
  std::string buf_;
  std::string line_;
  State state_ = State::kMore;
};

// The longest request line the socket takes; every hotkey name is far shorter.
inline constexpr std::size_t kMaxRequest = 128;
// Whether the service answers a request line with "ok" (it names a hotkey) or "unknown".
bool KnownHotkeyName(std::string_view line);

}  // namespace internal

}  // namespace hotkey
