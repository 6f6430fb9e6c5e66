// Which way the screen is read on a Linux desktop, and the check every picture passes before
// the pipeline may use it. A plain X server gives us its root window; inside a Wayland session
// the X server is XWayland, whose root window is black (MIT-SHM) or refused (BadMatch), so the
// picture comes from the desktop's screenshot portal instead.
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>

#include "base/text.h"
#include "console/console.h"
#include "desktop/session.h"
#include "protocol/message.h"
#include "screenshot/blank.h"
#include "screenshot/capture.h"
#include "screenshot/capture_platform.h"

namespace screenshot {
namespace {

namespace desktop = quorvel::desktop;

// How long we wait for a portal that does not answer; where the portal asks the user, its own
// shorter limit for the dialog applies (capture_portal.cpp).
constexpr std::chrono::milliseconds kPortalWait{60000};
// A portal that answers on its own does so in about 100 ms (a few seconds for a 4K desktop with
// grim on a busy machine); after this long it is asking the user. The dialog itself is on the
// screen from the start, so waiting a little before adding our word costs nothing.
constexpr std::chrono::milliseconds kPortalHintAfter{3000};
// The page's notice for the permission dialog, replaced or removed by its id.
constexpr const char* kPermissionNoticeId = "screenshot_permission";

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Test and diagnosis hooks: QUORVEL_PORTAL_WAIT_MS / QUORVEL_PORTAL_HINT_MS shorten the waits.
std::chrono::milliseconds timing(const char* key, std::chrono::milliseconds fallback) {
  const std::string text = envOr(key);
  if (text.empty()) return fallback;
  char* end = nullptr;
  long long ms = std::strtoll(text.c_str(), &end, 10);
  return (*end == '\0' && ms > 0) ? std::chrono::milliseconds(ms) : fallback;
}

std::string waitText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return base::Sprintf("%lld с", static_cast<long long>(d.count() / 1000));
  return base::Sprintf("%.1f с", static_cast<double>(d.count()) / 1000);
}

void sendNotice(const std::string& text, std::chrono::milliseconds shownFor) {
  protocol::Message m = protocol::NewBroadcast("notice", text);
  m.Metadata = protocol::Json{{"id", kPermissionNoticeId},
                              {"kind", "info"},
                              {"ms", static_cast<long long>(shownFor.count())}};
  protocol::Broadcast(std::move(m));
}

base::Result<RGBAImage> viaPortal(const desktop::Session& session) {
  PortalOptions opts;
  opts.wait = timing("QUORVEL_PORTAL_WAIT_MS", kPortalWait);
  opts.hintAfter = timing("QUORVEL_PORTAL_HINT_MS", kPortalHintAfter);
  bool asked = false;
  opts.onWaiting = [&](std::chrono::milliseconds shownFor) {
    asked = true;
    const std::string text = base::Sprintf(
        "🔐 Нажмите «Allow» («Разрешить») в окне рабочего стола «Allow Applications to Take "
        "Screenshots?» («Разрешить приложениям делать снимки экрана?»): без этого QuorvelBot "
        "не может снять экран. Ждём ответа до %s.",
        waitText(shownFor).c_str());
    console::CleanPrint(text);
    sendNotice(text, shownFor);
  };
  console::CleanPrint(base::Sprintf("🔍 DEBUG: Снимок экрана через портал рабочего стола (%s)",
                                    session.evidence.c_str()),
                      true);
  auto shot = CapturePortal(opts);
  if (asked) sendNotice("", std::chrono::milliseconds(0));  // the question is settled
  const std::string where =
      session.evidence.empty() ? std::string("Wayland desktop")
                               : base::Sprintf("Wayland desktop (%s)", session.evidence.c_str());
  if (!shot.ok()) {
    return base::Error::Wrap(
        base::Sprintf("cannot capture the %s through its screenshot portal", where.c_str()),
        shot.error());
  }
  if (IsAllBlack(shot->image)) {
    return base::Error::New(base::Sprintf(
        "the picture from the screenshot portal (%s) is all black (every pixel 0,0,0), so it is "
        "not used: the screen may be locked, blanked or switched off",
        shot->file.c_str()));
  }
  return std::move(shot->image);
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// `reached`: whether the X server gave a picture at all (black or not).
base::Result<RGBAImage> viaX11(const desktop::Session& session, bool& reached) {
  auto image = CaptureX11Root();
  reached = image.ok();
  const bool xwayland = session.kind == desktop::SessionKind::kXWayland;
  const char* display = session.x_display.c_str();
  const std::string xwaylandWhy =
      xwayland ? base::Sprintf("it is XWayland (%s), whose root window has no pixels; a Wayland "
                               "desktop is captured through its screenshot portal",
                               session.evidence.c_str())
               : std::string("an X server inside a Wayland session (XWayland) answers this way, "
                             "since its root window has no pixels");
  if (!image.ok()) {
    // The plain request on XWayland's root: BadMatch is the server's way of saying it has no
    // pixels to give, which is worth naming instead of a bare error number.
    if (endsWith(image.error().message(), "X error 8")) {
      return base::Error::New(base::Sprintf(
          "cannot read the root window of X display \"%s\" (X error 8, BadMatch): %s", display,
          xwaylandWhy.c_str()));
    }
    return image;
  }
  if (IsAllBlack(image.value())) {
    return base::Error::New(base::Sprintf(
        "the picture of X display \"%s\" is all black (every pixel 0,0,0), so it is not used: %s%s",
        display, xwaylandWhy.c_str(), xwayland ? "" : ", or the screen is blanked"));
  }
  return image;
}

// The kind of session, found once: telling XWayland from X11 takes a connection of its own to
// the X server, which on a busy machine costs as much as the capture itself. A plain X11
// answer is kept only once a capture through that server has worked, since an X server that
// cannot be reached counts as plain X11 until it can.
struct SessionCache {
  std::mutex mu;
  bool known = false;
  std::string env;  // DISPLAY, WAYLAND_DISPLAY and XDG_SESSION_TYPE it was found for
  desktop::Session session;
};
SessionCache g_cache;

std::string sessionEnv() {
  return envOr("DISPLAY") + '\n' + envOr("WAYLAND_DISPLAY") + '\n' + envOr("XDG_SESSION_TYPE");
}

void remember(const std::string& env, const desktop::Session& s) {
  std::lock_guard lock(g_cache.mu);
  g_cache.known = true;
  g_cache.env = env;
  g_cache.session = s;
}

void forget() {
  std::lock_guard lock(g_cache.mu);
  g_cache.known = false;
}

desktop::Session currentSession(const std::string& env) {
  {
    std::lock_guard lock(g_cache.mu);
    if (g_cache.known && g_cache.env == env) return g_cache.session;
  }
  desktop::Session s = desktop::DetectSession();
  if (s.kind != desktop::SessionKind::kX11) remember(env, s);
  return s;
}

}  // namespace

base::Result<RGBAImage> CaptureFullScreen() {
  const std::string env = sessionEnv();
  const desktop::Session session = currentSession(env);
  // QUORVEL_CAPTURE=x11|portal takes one path whatever the session, for tests and diagnosis.
  const std::string forced = envOr("QUORVEL_CAPTURE");
  bool portal = session.kind == desktop::SessionKind::kXWayland ||
                session.kind == desktop::SessionKind::kWaylandOnly;
  if (forced == "x11") portal = false;
  if (forced == "portal") portal = true;
  if (portal) return viaPortal(session);
  bool reached = false;
  auto image = viaX11(session, reached);
  if (session.kind == desktop::SessionKind::kX11) {
    // A server that gave a picture is what it seemed; one that did not may not have been up
    // yet, or may be another server by the next capture.
    if (reached) {
      remember(env, session);
    } else {
      forget();
    }
  }
  return image;
}

}  // namespace screenshot
