#pragma once

#include <functional>
#include <string>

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

}  // namespace hotkey
