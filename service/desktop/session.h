#pragma once
// What kind of desktop session the service (or the app) runs in. Screen capture and global keys
// both depend on it: an X server that is really XWayland has a black root window and only sees
// keys while one of its own windows has the focus, so those paths must know before they act.

#include <string>
#include <vector>

namespace quorvel::desktop {

enum class SessionKind {
  kNone,         // neither DISPLAY nor WAYLAND_DISPLAY
  kX11,          // a plain X server
  kXWayland,     // an X server inside a Wayland session
  kWaylandOnly,  // a Wayland session without an X server for us (DISPLAY unset)
};

struct Session {
  SessionKind kind = SessionKind::kNone;
  std::string x_display;        // DISPLAY, when set
  std::string wayland_display;  // WAYLAND_DISPLAY, when set
  // Why the kind was chosen, for console lines and tests ("RandR monitor XWAYLAND0",
  // "XDG_SESSION_TYPE=wayland", ...).
  std::string evidence;
};

// Looks at DISPLAY, WAYLAND_DISPLAY and XDG_SESSION_TYPE and, when an X server is named, at its
// RandR monitors (XWayland names its monitors XWAYLAND<n>). An X server that cannot be reached
// counts as plain X11: the caller's own connection then reports the real error.
Session DetectSession();

// The same decision on given inputs; `monitor_names` are the X server's RandR monitor names.
Session ClassifySession(const std::string& x_display, const std::string& wayland_display,
                        const std::string& xdg_session_type,
                        const std::vector<std::string>& monitor_names);

const char* SessionKindName(SessionKind kind);

}  // namespace quorvel::desktop
