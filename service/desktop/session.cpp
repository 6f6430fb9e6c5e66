#include "desktop/session.h"

#include <cstdlib>

namespace quorvel::desktop {

namespace {

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

// Defined by the platform file: the RandR monitor names of `display`, empty when unreachable.
std::vector<std::string> XMonitorNames(const std::string& display);

Session ClassifySession(const std::string& x_display, const std::string& wayland_display,
                        const std::string& xdg_session_type,
                        const std::vector<std::string>& monitor_names) {
  Session s;
  s.x_display = x_display;
  s.wayland_display = wayland_display;
  if (x_display.empty()) {
    if (!wayland_display.empty()) {
      s.kind = SessionKind::kWaylandOnly;
      s.evidence = "WAYLAND_DISPLAY=" + wayland_display;
    }
    return s;
  }
  s.kind = SessionKind::kX11;
  for (const auto& name : monitor_names) {
    if (name.rfind("XWAYLAND", 0) == 0) {
      s.kind = SessionKind::kXWayland;
      s.evidence = "RandR monitor " + name;
      return s;
    }
  }
  // The monitor name is XWayland's own mark; the environment is what a desktop session sets
  // for its programs, so it counts too (a nested or renamed server may hide the first).
  if (xdg_session_type == "wayland") {
    s.kind = SessionKind::kXWayland;
    s.evidence = "XDG_SESSION_TYPE=wayland";
  } else if (!wayland_display.empty()) {
    s.kind = SessionKind::kXWayland;
    s.evidence = "WAYLAND_DISPLAY=" + wayland_display;
  }
  return s;
}

Session DetectSession() {
  const std::string x = envOr("DISPLAY");
  return ClassifySession(x, envOr("WAYLAND_DISPLAY"), envOr("XDG_SESSION_TYPE"),
                         x.empty() ? std::vector<std::string>{} : XMonitorNames(x));
}

const char* SessionKindName(SessionKind kind) {
  switch (kind) {
    case SessionKind::kNone: return "none";
    case SessionKind::kX11: return "x11";
    case SessionKind::kXWayland: return "xwayland";
    case SessionKind::kWaylandOnly: return "wayland";
  }
  return "none";
}

}  // namespace quorvel::desktop
