#include "desktop/session.h"

#include <gtest/gtest.h>

namespace quorvel::desktop {
namespace {

TEST(SessionTest, ClassifiesFromDisplayEnvironmentAndMonitors) {
  struct Case {
    const char* x;
    const char* wayland;
    const char* type;
    std::vector<std::string> monitors;
    SessionKind want;
  } cases[] = {
      {"", "", "", {}, SessionKind::kNone},
      {"", "wayland-1", "wayland", {}, SessionKind::kWaylandOnly},
      {":0", "", "x11", {"screen"}, SessionKind::kX11},
      {":0", "", "", {}, SessionKind::kX11},
      {":0", "", "", {"XWAYLAND0"}, SessionKind::kXWayland},
      {":0", "", "", {"HDMI-1", "XWAYLAND1"}, SessionKind::kXWayland},
      {":0", "", "wayland", {"screen"}, SessionKind::kXWayland},
      {":0", "wayland-0", "", {"screen"}, SessionKind::kXWayland},
  };
  for (const auto& c : cases) {
    auto s = ClassifySession(c.x, c.wayland, c.type, c.monitors);
    EXPECT_EQ(s.kind, c.want) << "DISPLAY=" << c.x << " WAYLAND_DISPLAY=" << c.wayland
                              << " XDG_SESSION_TYPE=" << c.type;
  }
}

}  // namespace
}  // namespace quorvel::desktop
