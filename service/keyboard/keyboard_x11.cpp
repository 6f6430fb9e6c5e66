// The X11 listener: XInput 2 raw key events selected on the root window, which every client may
// receive without grabbing anything, so the focused application still gets its keys. Where the
// server lacks XInput 2.1 (raw events outside grabs), the RECORD extension stands in.
//
// Raw events carry no auto-repeats: the server makes those past the point where raw events
// are generated. So on the raw path the repeats are made here, from the keyboard's own repeat
// controls (delay, interval, which keys repeat, repeat on or off), the way the server makes
// them: the last repeating key pressed repeats until it is released.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/record.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "base/text.h"
#include "keyboard/keyboard.h"

namespace keyboard {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool IsLatinOrDigit(KeySym s) {
  return (s >= XK_a && s <= XK_z) || (s >= XK_A && s <= XK_Z) || (s >= XK_0 && s <= XK_9);
}

// A keysym of a script letter other than Latin (Cyrillic, Greek, ...): Latin-1 and the
// function keys sit below 0x100 and from 0xff00 on.
bool IsOtherScriptLetter(KeySym s) { return s >= 0x100 && s < 0xfe00; }

std::string NameOf(KeySym s) {
  if (s >= XK_a && s <= XK_z) return std::string(1, static_cast<char>('a' + (s - XK_a)));
  if (s >= XK_A && s <= XK_Z) return std::string(1, static_cast<char>('a' + (s - XK_A)));
  if (s >= XK_0 && s <= XK_9) return std::string(1, static_cast<char>('0' + (s - XK_0)));
  if (s >= XK_F1 && s <= XK_F24) return "f" + std::to_string(s - XK_F1 + 1);
  switch (s) {
    case NoSymbol: return "";
    case XK_space: return "space";
    case XK_Shift_L: case XK_Shift_R: return "shift";
    case XK_Control_L: case XK_Control_R: return "ctrl";
    case XK_Alt_L: case XK_Alt_R: case XK_Meta_L: case XK_Meta_R: return "alt";
    case XK_Super_L: case XK_Super_R: case XK_Hyper_L: case XK_Hyper_R: return "cmd";
    case XK_Return: case XK_KP_Enter: return "enter";
    case XK_Tab: case XK_ISO_Left_Tab: return "tab";
    case XK_Escape: return "esc";
    case XK_BackSpace: return "backspace";
    case XK_Delete: return "delete";
    case XK_Up: return "up";
    case XK_Down: return "down";
    case XK_Left: return "left";
    case XK_Right: return "right";
    default: break;
  }
  const char* text = XKeysymToString(s);
  if (!text) return "";
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Xlib reports a broken connection to one process-wide handler, whose default prints a line and
// ends the process. The listener must survive its X server going away, so its connections get
// a handler that returns; every other connection keeps the handler that was there before.
std::mutex gConnectionsMu;
std::set<Display*> gConnections;
XIOErrorHandler gPreviousIOHandler = nullptr;

int OnIOError(Display* dpy) {
  {
    std::lock_guard lock(gConnectionsMu);
    if (gConnections.count(dpy)) return 0;
  }
  return gPreviousIOHandler ? gPreviousIOHandler(dpy) : 0;
}

Display* OpenConnection(const char* name) {
  static std::once_flag installed;
  std::call_once(installed, [] { gPreviousIOHandler = XSetIOErrorHandler(&OnIOError); });
  Display* dpy = XOpenDisplay(name);
  if (dpy) {
    std::lock_guard lock(gConnectionsMu);
    gConnections.insert(dpy);
  }
  return dpy;
}

void CloseConnection(Display* dpy) {
  XCloseDisplay(dpy);
  std::lock_guard lock(gConnectionsMu);
  gConnections.erase(dpy);
}

// A connection whose server is gone is never closed through Xlib: once its I/O-error path has
// run (or when it runs inside XCloseDisplay, as it does when we saw the hang-up first), the
// display's lock is left released twice, and XCloseDisplay can wait on it for ever. Its socket
// is closed and the rest kept, unused, for the life of the process: a few kilobytes for each
// X server that went away.
std::vector<Display*>* gAbandoned = new std::vector<Display*>;

void AbandonConnection(Display* dpy) {
  close(ConnectionNumber(dpy));
  std::lock_guard lock(gConnectionsMu);
  gAbandoned->push_back(dpy);  // still in gConnections: a stray I/O error must not end us
}

class X11Source final : public Source {
 public:
  explicit X11Source(SourceOptions options) : options_(options) {
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~X11Source() override {
    Close();
    if (wake_ >= 0) close(wake_);
  }

  base::Error Open() override {
    Close();
    uint64_t stale;  // an interrupt of an earlier run must not end the next one
    while (read(wake_, &stale, sizeof stale) > 0) {
    }
    std::string display = Env("DISPLAY");
    if (display.empty()) {
      if (!Env("WAYLAND_DISPLAY").empty())
        return base::Error::New(
            "сеанс Wayland без X-сервера (DISPLAY не задан): глобальный слушатель клавиатуры "
            "здесь невозможен");
      return base::Error::New("нет X-дисплея (DISPLAY не задан)");
    }
    dpy_ = OpenConnection(nullptr);
    if (!dpy_) return base::Error::New(base::Sprintf("не удалось подключиться к X-дисплею %s", display.c_str()));
    WatchForDeath(dpy_);

    int xkbOpcode = 0, xkbError = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (XkbQueryExtension(dpy_, &xkbOpcode, &xkbEvent_, &xkbError, &major, &minor)) {
      const unsigned long events = XkbNewKeyboardNotifyMask | XkbMapNotifyMask | XkbControlsNotifyMask;
      XkbSelectEvents(dpy_, XkbUseCoreKbd, events, events);
    } else {
      xkbEvent_ = -1;
    }
    LoadNames();

    if (!options_.FallbackOnly && SelectRawEvents()) {
      mechanism_ = "XInput2 raw events";
      raw_ = true;
      LoadRepeatControls();
      XSync(dpy_, False);  // listening once Open returns: no key in between is lost
      return {};
    }
    if (auto err = StartRecord()) {
      Close();
      return err;
    }
    mechanism_ = "XRecord";
    return {};
  }

  base::Error Run(const std::function<void(const RawKey&)>& sink) override {
    if (!dpy_) return base::Error::New("X-дисплей не открыт");
    sink_ = &sink;
    base::Error result;
    for (;;) {
      // Drain what Xlib has already read before sleeping on the sockets.
      DrainControl();
      if (data_) DrainRecord();
      Repeat();  // also when a stream of other events keeps the wait below from timing out
      if (dead_) {
        result = ServerGone();
        break;
      }
      std::array<pollfd, 3> fds{};
      fds[0] = {wake_, POLLIN, 0};
      fds[1] = {ConnectionNumber(dpy_), POLLIN, 0};
      nfds_t n = 2;
      if (data_) fds[n++] = {ConnectionNumber(data_), POLLIN, 0};
      int timeout = -1;
      if (repeatKey_) {
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(nextRepeat_ - Clock::now());
        timeout = static_cast<int>(std::max<long long>(0, wait.count()));
      }
      int ready = poll(fds.data(), n, timeout);
      if (ready == 0) continue;
      if (ready < 0) {
        if (errno == EINTR) continue;
        result = base::Error::New(base::Sprintf("poll: %s", std::strerror(errno)));
        break;
      }
      if (fds[0].revents) {
        uint64_t v;
        if (read(wake_, &v, sizeof v) < 0) {}
        break;
      }
      bool hangup = false;
      for (nfds_t i = 1; i < n; ++i) {
        if (fds[i].revents & (POLLHUP | POLLERR)) hangup = true;
        // Readable with nothing to read is the server closing the connection.
        char byte;
        if ((fds[i].revents & POLLIN) &&
            recv(fds[i].fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0)
          hangup = true;
      }
      if (hangup) {
        dead_ = true;
        result = ServerGone();
        break;
      }
    }
    sink_ = nullptr;
    return result;
  }

  void Interrupt() override {
    uint64_t one = 1;
    if (write(wake_, &one, sizeof one) < 0) {}
  }

  std::string Mechanism() const override { return mechanism_; }

 private:
  static void OnIOExit(Display*, void* self) { static_cast<X11Source*>(self)->dead_ = true; }

  // After the process-wide handler, Xlib calls the connection's exit handler, whose default
  // ends the process too.
  void WatchForDeath(Display* d) { XSetIOErrorExitHandler(d, &X11Source::OnIOExit, this); }

  base::Error ServerGone() const { return base::Error::New("соединение с X-сервером потеряно"); }

  bool SelectRawEvents() {
    int event = 0, error = 0;
    if (!XQueryExtension(dpy_, "XInputExtension", &xiOpcode_, &event, &error)) return false;
    int major = 2, minor = 2;
    if (XIQueryVersion(dpy_, &major, &minor) != Success) return false;
    // Raw events reach non-grabbing clients only from 2.1 on.
    if (major < 2 || (major == 2 && minor < 1)) return false;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    return XISelectEvents(dpy_, DefaultRootWindow(dpy_), &mask, 1) == Success;
  }

  base::Error StartRecord() {
    int major = 0, minor = 0;
    if (!XRecordQueryVersion(dpy_, &major, &minor))
      return base::Error::New("X-сервер не поддерживает ни XInput 2.1, ни RECORD");
    data_ = OpenConnection(DisplayString(dpy_));
    if (!data_) return base::Error::New("не удалось открыть второе соединение с X-сервером");
    WatchForDeath(data_);
    XRecordRange* range = XRecordAllocRange();
    if (!range) return base::Error::New("XRecordAllocRange");
    range->device_events.first = KeyPress;
    range->device_events.last = KeyRelease;
    XRecordClientSpec clients = XRecordAllClients;
    context_ = XRecordCreateContext(dpy_, 0, &clients, 1, &range, 1);
    XFree(range);
    if (!context_) return base::Error::New("XRecordCreateContext");
    XSync(dpy_, False);
    if (!XRecordEnableContextAsync(data_, context_, &X11Source::OnRecord,
                                   reinterpret_cast<XPointer>(this)))
      return base::Error::New("XRecordEnableContextAsync");
    // The context is live once the server sends its start-of-data reply; waiting for it means
    // no key pressed after Open returns is lost.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!recording_) {
      XRecordProcessReplies(data_);
      if (recording_ || dead_) break;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd fd{ConnectionNumber(data_), POLLIN, 0};
      poll(&fd, 1, static_cast<int>(left.count()));
    }
    if (!recording_) return base::Error::New("X-сервер не начал запись событий RECORD");
    return {};
  }

  static void OnRecord(XPointer self, XRecordInterceptData* d) {
    auto* me = reinterpret_cast<X11Source*>(self);
    ++me->replies_;
    if (d->category == XRecordStartOfData) me->recording_ = true;
    if (d->category == XRecordEndOfData) me->recording_ = false;
    if (d->category == XRecordFromServer && d->data && d->data_len * 4 >= 2 && me->sink_) {
      int type = d->data[0] & 0x7f;
      unsigned code = d->data[1];
      if (type == KeyPress || type == KeyRelease) me->Emit(code, type == KeyPress, false);
    }
    XRecordFreeData(d);
  }

  using Clock = std::chrono::steady_clock;

  bool KeyRepeats(unsigned code) const {
    return repeatOn_ && code < 256 && (perKeyRepeat_[code / 8] & (1u << (code % 8)));
  }

  // Follows the server's rule: a press of a repeating key makes it the one that repeats, a
  // press of any other key changes nothing, a release of the repeating key stops it.
  void TrackRepeat(unsigned code, bool down) {
    if (down && KeyRepeats(code)) {
      repeatKey_ = code;
      nextRepeat_ = Clock::now() + repeatDelay_;
    } else if (!down && code == repeatKey_) {
      repeatKey_ = 0;
    }
  }

  void Repeat() {
    if (!repeatKey_ || Clock::now() < nextRepeat_) return;
    nextRepeat_ += repeatInterval_;
    // A listener held up (a full task queue) does not make up for lost repeats in a burst.
    if (nextRepeat_ < Clock::now()) nextRepeat_ = Clock::now() + repeatInterval_;
    Emit(repeatKey_, true, true);
  }

  void LoadRepeatControls() {
    XkbDescPtr d = XkbAllocKeyboard();
    if (!d) return;
    if (XkbGetControls(dpy_, XkbRepeatKeysMask | XkbPerKeyRepeatMask | XkbControlsEnabledMask, d) ==
            Success &&
        d->ctrls) {
      repeatOn_ = (d->ctrls->enabled_ctrls & XkbRepeatKeysMask) != 0;
      repeatDelay_ = std::chrono::milliseconds(d->ctrls->repeat_delay);
      repeatInterval_ = std::chrono::milliseconds(std::max<unsigned>(1, d->ctrls->repeat_interval));
      std::memcpy(perKeyRepeat_.data(), d->ctrls->per_key_repeat, perKeyRepeat_.size());
    }
    XkbFreeKeyboard(d, 0, True);
    if (!repeatOn_) repeatKey_ = 0;
  }

  void Emit(unsigned code, bool down, bool repeat) {
    RawKey raw;
    raw.Keycode = code;
    raw.Key = code < names_.size() ? names_[code] : std::string();
    raw.Down = down;
    raw.Repeat = repeat;
    (*sink_)(raw);
  }

  void DrainControl() {
    while (!dead_ && XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (dead_) return;
      if (ev.type == GenericEvent && ev.xcookie.extension == xiOpcode_ &&
          XGetEventData(dpy_, &ev.xcookie)) {
        auto* raw = static_cast<XIRawEvent*>(ev.xcookie.data);
        if ((ev.xcookie.evtype == XI_RawKeyPress || ev.xcookie.evtype == XI_RawKeyRelease) && sink_) {
          auto code = static_cast<unsigned>(raw->detail);
          bool down = ev.xcookie.evtype == XI_RawKeyPress;
          TrackRepeat(code, down);
          Emit(code, down, (raw->flags & XIKeyRepeat) != 0);
        }
        XFreeEventData(dpy_, &ev.xcookie);
      } else if (xkbEvent_ >= 0 && ev.type == xkbEvent_) {
        auto* xkb = reinterpret_cast<XkbEvent*>(&ev);
        if (xkb->any.xkb_type == XkbNewKeyboardNotify || xkb->any.xkb_type == XkbMapNotify)
          LoadNames();
        if (raw_ && (xkb->any.xkb_type == XkbNewKeyboardNotify ||
                     xkb->any.xkb_type == XkbControlsNotify))
          LoadRepeatControls();
      } else if (ev.type == MappingNotify) {
        XRefreshKeyboardMapping(&ev.xmapping);
        LoadNames();
      }
    }
  }

  // One call may leave replies that were already read from the socket unhandled, and the
  // socket then stays quiet: call again until a call hands over nothing.
  void DrainRecord() {
    for (;;) {
      if (dead_) return;
      unsigned long before = replies_;
      XRecordProcessReplies(data_);
      if (replies_ == before) return;
    }
  }

  // The name of every key code from the first layout group. Where that group is not Latin
  // (a "ru,us" order), the first group that has a Latin letter or digit for the key names it,
  // so the letters still mean the same physical keys.
  void LoadNames() {
    names_.assign(256, std::string());
    XkbDescPtr xkb = XkbGetMap(dpy_, XkbAllClientInfoMask, XkbUseCoreKbd);
    if (!xkb) {
      int min = 0, max = 0, per = 0;
      XDisplayKeycodes(dpy_, &min, &max);
      KeySym* syms = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(min), max - min + 1, &per);
      if (!syms) return;
      for (int kc = min; kc <= max && kc < 256; ++kc) names_[kc] = NameOf(syms[(kc - min) * per]);
      XFree(syms);
      return;
    }
    for (int kc = xkb->min_key_code; kc <= xkb->max_key_code && kc < 256; ++kc) {
      int groups = XkbKeyNumGroups(xkb, kc);
      if (groups <= 0) continue;
      KeySym first = XkbKeySymEntry(xkb, kc, 0, 0);
      if (IsOtherScriptLetter(first)) {
        for (int g = 1; g < groups; ++g) {
          KeySym s = XkbKeySymEntry(xkb, kc, 0, g);
          if (IsLatinOrDigit(s)) {
            first = s;
            break;
          }
        }
      }
      names_[kc] = NameOf(first);
    }
    XkbFreeKeyboard(xkb, 0, True);
  }

  void Close() {
    if (data_) {
      if (context_ && !dead_) {
        XRecordDisableContext(dpy_, context_);
        XSync(dpy_, False);
        // libXtst frees its state of the enabled context only on the end-of-data reply.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (recording_ && !dead_ && std::chrono::steady_clock::now() < deadline) {
          pollfd fd{ConnectionNumber(data_), POLLIN, 0};
          if (poll(&fd, 1, 100) > 0) XRecordProcessReplies(data_);
        }
        XRecordFreeContext(dpy_, context_);
        XSync(dpy_, False);
      }
      if (dead_) AbandonConnection(data_);
      else CloseConnection(data_);
      data_ = nullptr;
      context_ = 0;
    }
    if (dpy_) {
      if (dead_) AbandonConnection(dpy_);
      else CloseConnection(dpy_);
      dpy_ = nullptr;
    }
    dead_ = false;
    raw_ = false;
    recording_ = false;
    repeatKey_ = 0;
  }

  SourceOptions options_;
  int wake_ = -1;
  Display* dpy_ = nullptr;
  Display* data_ = nullptr;  // RECORD delivers on a connection of its own
  XRecordContext context_ = 0;
  int xiOpcode_ = -1;
  int xkbEvent_ = -1;
  std::atomic<bool> dead_{false};
  std::vector<std::string> names_;
  std::string mechanism_;
  bool raw_ = false;
  bool recording_ = false;
  unsigned long replies_ = 0;
  bool repeatOn_ = false;
  std::chrono::milliseconds repeatDelay_{660};
  std::chrono::milliseconds repeatInterval_{40};
  std::array<unsigned char, 32> perKeyRepeat_{};
  unsigned repeatKey_ = 0;
  Clock::time_point nextRepeat_;
  const std::function<void(const RawKey&)>* sink_ = nullptr;
};

}  // namespace

std::unique_ptr<Source> NewPlatformSource(SourceOptions options) {
  return std::make_unique<X11Source>(options);
}

std::vector<std::string> StartupNotice() {
  bool x = !Env("DISPLAY").empty();
  bool wayland = !Env("WAYLAND_DISPLAY").empty();
  if (!x && wayland)
    return {"⚠️  Сеанс Wayland без X11: глобальные горячие клавиши здесь невозможны.",
            "Используйте веб-интерфейс, консоль или приложение QuorvelBot."};
  if (!x)
    return {"⚠️  Нет X-дисплея (DISPLAY не задан): глобальные горячие клавиши недоступны.",
            "Используйте веб-интерфейс или консоль."};
  if (wayland)
    return {"⚠️  Сеанс Wayland: горячие клавиши видны только в окнах X11 (XWayland)."};
  return {};
}

}  // namespace keyboard
