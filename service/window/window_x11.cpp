// Browser windows through the window manager (EWMH): the active window's WM_CLASS tells which
// application is in front; iconifying goes through the ICCCM WM_CHANGE_STATE request and
// showing through a _NET_ACTIVE_WINDOW request, which de-iconifies and raises.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "window/window.h"

namespace window {
namespace {

// X protocol errors (a window closed between listing and touching it) are reported to one
// process-wide handler whose default ends the process. Ours swallows errors on the
// connections of this module and hands every other one to the handler it replaced.
std::mutex gDisplaysMu;
std::set<Display*> gDisplays;
XErrorHandler gPrevious = nullptr;

int OnXError(Display* dpy, XErrorEvent* event) {
  {
    std::lock_guard lock(gDisplaysMu);
    if (gDisplays.count(dpy)) return 0;
  }
  return gPrevious ? gPrevious(dpy, event) : 0;
}

// A connection broken mid-request (the X server went away) must not end the process either.
XIOErrorHandler gPreviousIO = nullptr;

int OnIOError(Display* dpy) {
  {
    std::lock_guard lock(gDisplaysMu);
    if (gDisplays.count(dpy)) return 0;
  }
  return gPreviousIO ? gPreviousIO(dpy) : 0;
}

void OnIOExit(Display*, void*) {}

class Connection {
 public:
  Connection() = default;
  ~Connection() {
    if (!dpy_) return;
    XCloseDisplay(dpy_);
    std::lock_guard lock(gDisplaysMu);
    gDisplays.erase(dpy_);
  }

  base::Error Open() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
      const char* wayland = std::getenv("WAYLAND_DISPLAY");
      if (wayland && *wayland)
        return base::Error::New("сеанс Wayland без X-сервера (DISPLAY не задан): окна браузера недоступны");
      return base::Error::New("нет X-дисплея (DISPLAY не задан)");
    }
    static std::once_flag installed;
    std::call_once(installed, [] {
      gPrevious = XSetErrorHandler(&OnXError);
      gPreviousIO = XSetIOErrorHandler(&OnIOError);
    });
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return base::Error::New(base::Sprintf("не удалось подключиться к X-дисплею %s", display));
    XSetIOErrorExitHandler(dpy_, &OnIOExit, nullptr);
    {
      std::lock_guard lock(gDisplaysMu);
      gDisplays.insert(dpy_);
    }
    root_ = DefaultRootWindow(dpy_);
    Window check = WindowProperty(root_, "_NET_SUPPORTING_WM_CHECK");
    if (check == None || WindowProperty(check, "_NET_SUPPORTING_WM_CHECK") != check)
      return base::Error::New("нет оконного менеджера с поддержкой EWMH");
    return {};
  }

  Window ActiveWindow() { return WindowProperty(root_, "_NET_ACTIVE_WINDOW"); }

  // The managed top-level windows, oldest first.
  std::vector<Window> Clients() {
    std::vector<Window> out;
    Atom type;
    int format;
    unsigned long count = 0, rest;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy_, root_, Atom_("_NET_CLIENT_LIST"), 0, 1 << 16, False, XA_WINDOW,
                           &type, &format, &count, &rest, &data) == Success &&
        data && format == 32) {
      auto* ids = reinterpret_cast<unsigned long*>(data);
      out.assign(ids, ids + count);
    }
    if (data) XFree(data);
    return out;
  }

  // The application part of WM_CLASS ("Google-chrome"), or "" when the window has none.
  std::string ApplicationClass(Window w) {
    XClassHint hint{};
    if (!XGetClassHint(dpy_, w, &hint)) return "";
    std::string out = hint.res_class ? hint.res_class : "";
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return out;
  }

  void Iconify(Window w) { XIconifyWindow(dpy_, w, DefaultScreen(dpy_)); }

  void Activate(Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = Atom_("_NET_ACTIVE_WINDOW");
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;  // a pager-like request: window managers honour it unconditionally
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  }

  void Sync() { XSync(dpy_, False); }

 private:
  Atom Atom_(const char* name) { return XInternAtom(dpy_, name, False); }

  Window WindowProperty(Window w, const char* name) {
    Atom type;
    int format;
    unsigned long count = 0, rest;
    unsigned char* data = nullptr;
    Window out = None;
    if (XGetWindowProperty(dpy_, w, Atom_(name), 0, 1, False, XA_WINDOW, &type, &format, &count,
                           &rest, &data) == Success &&
        data && count == 1 && format == 32)
      out = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    return out;
  }

  Display* dpy_ = nullptr;
  Window root_ = None;
};

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

base::Error HideBrowserWindow() {
  Connection x;
  if (auto err = x.Open()) return err;
  Window active = x.ActiveWindow();
  if (active == None) return {};
  std::string app = Lower(x.ApplicationClass(active));
  if (app.empty() || BrowserRank(app) < 0) return {};
  // The whole application goes, as hiding an application does: every window of its class.
  for (Window w : x.Clients())
    if (Lower(x.ApplicationClass(w)) == app) x.Iconify(w);
  x.Sync();
  return {};
}

base::Error ShowBrowserWindow() {
  Connection x;
  if (auto err = x.Open()) return err;
  std::vector<std::pair<int, Window>> browsers;
  for (Window w : x.Clients()) {
    int rank = BrowserRank(x.ApplicationClass(w));
    if (rank >= 0) browsers.emplace_back(rank, w);
  }
  // Browser by browser in the fixed order, each browser's windows oldest first, waiting for
  // the server after each so the requests reach the window manager in this order.
  std::stable_sort(browsers.begin(), browsers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [rank, w] : browsers) {
    x.Activate(w);
    x.Sync();
  }
  return {};
}

}  // namespace window
