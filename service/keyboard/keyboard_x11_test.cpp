// The X11 listener against a real, private X server (Xvfb on a display it picks itself), with
// keys sent through XTEST as a user's keyboard would send them.
// gtest before Xlib: Xlib defines None and Bool as macros.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "keyboard/keyboard.h"

// libXtst frees its state of an enabled RECORD context only on the end-of-data reply, which
// never comes once the X server is gone: one small block per dead server, by design.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:XRecordEnableContextAsync\n";
}

namespace keyboard {
namespace {

using namespace std::chrono_literals;

class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-noreset", "-screen",
             "0", "640x480x24", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string text;
    char buf[32];
    ssize_t n;
    while (text.find('\n') == std::string::npos && (n = read(fds[0], buf, sizeof buf)) > 0)
      text.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    if (text.find('\n') != std::string::npos) display_ = ":" + text.substr(0, text.find('\n'));
  }
  ~Xvfb() { Kill(); }
  void Kill() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Collects a hook's key-downs for the test thread to wait on.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<KeyEvent> downs;
  int fired = 0;

  bool WaitFor(const std::function<bool()>& ready) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, ready);
  }
};

class X11Hook : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(x_.display().empty()) << "Xvfb did not start";
    setenv("DISPLAY", x_.display().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    keys_ = XOpenDisplay(x_.display().c_str());
    ASSERT_NE(keys_, nullptr);
  }
  void TearDown() override {
    if (keys_) XCloseDisplay(keys_);
  }
  std::unique_ptr<Hook> NewHook(Seen& seen) {
    auto hook = std::make_unique<Hook>(NewPlatformSource({.FallbackOnly = GetParam()}));
    hook->OnKey([&seen](const KeyEvent& e) {
      if (e.Kind != EventKind::KeyDown) return;
      std::lock_guard lock(seen.mu);
      seen.downs.push_back(e);
      seen.cv.notify_all();
    });
    hook->Register({"s", "shift", "ctrl", "alt", "cmd"}, [&seen](const KeyEvent&) {
      std::lock_guard lock(seen.mu);
      ++seen.fired;
      seen.cv.notify_all();
    });
    return hook;
  }
  unsigned Code(KeySym sym) { return XKeysymToKeycode(keys_, sym); }
  // Synced: the RECORD extension hands its data on when the server flushes output to some
  // client, which a real key press causes by reaching the focused window; here the reply to
  // the sync does it.
  void Press(KeySym sym, bool down) {
    XTestFakeKeyEvent(keys_, Code(sym), down, CurrentTime);
    XSync(keys_, False);
  }
  void Combination(KeySym key) {
    for (KeySym m : {XK_Shift_L, XK_Control_L, XK_Alt_L, XK_Super_L}) Press(m, true);
    Press(key, true);
    Press(key, false);
    for (KeySym m : {XK_Super_L, XK_Alt_L, XK_Control_L, XK_Shift_L}) Press(m, false);
    XSync(keys_, False);
  }

  Xvfb x_;
  Display* keys_ = nullptr;
};

TEST_P(X11Hook, SeesCombinationsWithoutTakingKeysFromTheFocusedWindow) {
  // A window of another application holding the focus.
  Window w = XCreateSimpleWindow(keys_, DefaultRootWindow(keys_), 0, 0, 100, 100, 0, 0, 0);
  XSelectInput(keys_, w, KeyPressMask | StructureNotifyMask);
  XMapWindow(keys_, w);
  for (XEvent ev;;) {
    XNextEvent(keys_, &ev);
    if (ev.type == MapNotify) break;
  }
  XSetInputFocus(keys_, w, RevertToParent, CurrentTime);
  XSync(keys_, False);

  Seen seen;
  auto hook = NewHook(seen);
  ASSERT_FALSE(hook->Start());
  EXPECT_EQ(hook->Mechanism(), GetParam() ? "XRecord" : "XInput2 raw events");
  Combination(XK_s);
  ASSERT_TRUE(seen.WaitFor([&] { return seen.fired == 1; }));
  {
    std::lock_guard lock(seen.mu);
    ASSERT_EQ(seen.downs.size(), 5u);
    EXPECT_EQ(seen.downs[0].Key, "shift");
    EXPECT_EQ(seen.downs[3].Key, "cmd");
    EXPECT_EQ(seen.downs[4].Key, "s");
    EXPECT_TRUE(seen.downs[4].Mods.All());
    EXPECT_FALSE(seen.downs[4].Repeat);
  }
  // Shift missing: a key-down, no combination.
  for (KeySym m : {XK_Control_R, XK_Alt_L, XK_Super_R}) Press(m, true);
  Press(XK_s, true);
  Press(XK_s, false);
  for (KeySym m : {XK_Control_R, XK_Alt_L, XK_Super_R}) Press(m, false);
  ASSERT_TRUE(seen.WaitFor([&] { return seen.downs.size() == 9; }));
  EXPECT_EQ(seen.fired, 1);

  // The focused window got every key press as well: nothing was grabbed.
  int presses = 0;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (presses < 9 && std::chrono::steady_clock::now() < deadline) {
    while (XPending(keys_)) {
      XEvent ev;
      XNextEvent(keys_, &ev);
      if (ev.type == KeyPress) ++presses;
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(presses, 9);
  hook->End();
  EXPECT_FALSE(hook->Wait());
}

TEST_P(X11Hook, NamesKeysByTheFirstLayoutGroupUnderACyrillicLayout) {
  ASSERT_EQ(std::system(("setxkbmap -display " + x_.display() + " -layout us,ru").c_str()), 0);
  Seen seen;
  auto hook = NewHook(seen);
  ASSERT_FALSE(hook->Start());
  XkbLockGroup(keys_, XkbUseCoreKbd, 1);  // switch to the Russian group
  XSync(keys_, False);
  XkbStateRec state;
  XkbGetState(keys_, XkbUseCoreKbd, &state);
  ASSERT_EQ(state.group, 1);
  // The S key types "ы" now; it is still "s".
  XTestFakeKeyEvent(keys_, XKeysymToKeycode(keys_, XK_Cyrillic_yeru), True, CurrentTime);
  XTestFakeKeyEvent(keys_, XKeysymToKeycode(keys_, XK_Cyrillic_yeru), False, CurrentTime);
  Combination(XK_s);
  ASSERT_TRUE(seen.WaitFor([&] { return seen.fired == 1; }));
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.downs.front().Key, "s");
}

TEST_P(X11Hook, FollowsALayoutChangeAndKeepsLatinNamesWhenRussianComesFirst) {
  // A Russian-only keymap has no Latin name for the key.
  ASSERT_EQ(std::system(("setxkbmap -display " + x_.display() + " -layout ru").c_str()), 0);
  Seen seen;
  auto hook = NewHook(seen);
  ASSERT_FALSE(hook->Start());
  {
    const KeyCode yeru = XKeysymToKeycode(keys_, XK_Cyrillic_yeru);
    XTestFakeKeyEvent(keys_, yeru, True, CurrentTime);
    XTestFakeKeyEvent(keys_, yeru, False, CurrentTime);
    XSync(keys_, False);
    ASSERT_TRUE(seen.WaitFor([&] { return !seen.downs.empty(); }));
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.downs.back().Key, "cyrillic_yeru");
  }
  // Changed while listening to Russian first, US second: the Latin name of the second group.
  ASSERT_EQ(std::system(("setxkbmap -display " + x_.display() + " -layout ru,us").c_str()), 0);
  XSync(keys_, False);
  const KeyCode s = XKeysymToKeycode(keys_, XK_Cyrillic_yeru);
  ASSERT_NE(s, 0);
  // The new keymap reaches the listener as an event; presses are retried until it has it.
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::size_t before = 0;
    {
      std::lock_guard lock(seen.mu);
      before = seen.downs.size();
    }
    XTestFakeKeyEvent(keys_, s, True, CurrentTime);
    XTestFakeKeyEvent(keys_, s, False, CurrentTime);
    XSync(keys_, False);
    if (seen.WaitFor([&] { return seen.downs.size() > before; })) {
      std::lock_guard lock(seen.mu);
      if (seen.downs.back().Key == "s") return;
    }
    std::this_thread::sleep_for(50ms);
  }
  std::lock_guard lock(seen.mu);
  FAIL() << "the S key was named " << (seen.downs.empty() ? "(nothing)" : seen.downs.back().Key);
}

TEST_P(X11Hook, ReportsAutoRepeatOfAHeldKey) {
  Seen seen;
  auto hook = NewHook(seen);
  ASSERT_FALSE(hook->Start());
  XkbSetAutoRepeatRate(keys_, XkbUseCoreKbd, 100, 20);
  XAutoRepeatOn(keys_);
  XSync(keys_, False);
  Press(XK_r, true);
  bool repeated = seen.WaitFor([&] { return seen.downs.size() >= 3; });
  Press(XK_r, false);
  XSync(keys_, False);
  ASSERT_TRUE(repeated);
  std::lock_guard lock(seen.mu);
  EXPECT_FALSE(seen.downs[0].Repeat);
  EXPECT_TRUE(seen.downs[1].Repeat);
  EXPECT_EQ(seen.downs[1].Key, "r");
}

TEST_P(X11Hook, StartsAgainAfterEnd) {
  Seen seen;
  auto hook = NewHook(seen);
  ASSERT_FALSE(hook->Start());
  hook->End();
  EXPECT_FALSE(hook->Wait());
  // End dropped the registrations; a new one is made for the second run.
  hook->OnKey([&seen](const KeyEvent& e) {
    std::lock_guard lock(seen.mu);
    seen.downs.push_back(e);
    seen.cv.notify_all();
  });
  ASSERT_FALSE(hook->Start());
  Press(XK_q, true);
  Press(XK_q, false);
  ASSERT_TRUE(seen.WaitFor([&] { return seen.downs.size() >= 2; })) << seen.downs.size();
  std::lock_guard lock(seen.mu);
  ASSERT_EQ(seen.downs.size(), 2u) << FormatEvent(seen.downs[2]);
  EXPECT_EQ(seen.downs[0].Key, "q");
  EXPECT_EQ(seen.downs[1].Kind, EventKind::KeyUp);
}

TEST_P(X11Hook, EndsWithAReasonWhenTheServerDies) {
  Seen seen;
  auto hook = NewHook(seen);
  ASSERT_FALSE(hook->Start());
  XCloseDisplay(keys_);
  keys_ = nullptr;
  x_.Kill();
  base::Error err = hook->Wait();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "соединение с X-сервером потеряно");
  hook->End();
}

INSTANTIATE_TEST_SUITE_P(Mechanisms, X11Hook, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "XRecord" : "XInput2"; });

TEST(X11Source, SaysWhyThereIsNoDisplay) {
  const char* saved = std::getenv("DISPLAY");
  std::string keep = saved ? saved : "";
  unsetenv("DISPLAY");
  struct Case {
    const char* wayland;
    const char* error;
  } cases[] = {
      {nullptr, "нет X-дисплея (DISPLAY не задан)"},
      {"wayland-0",
       "сеанс Wayland без X-сервера (DISPLAY не задан): глобальный слушатель клавиатуры здесь "
       "невозможен"},
  };
  for (const auto& c : cases) {
    if (c.wayland) setenv("WAYLAND_DISPLAY", c.wayland, 1);
    else unsetenv("WAYLAND_DISPLAY");
    Hook hook;
    base::Error err = hook.Start();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_FALSE(StartupNotice().empty());
  }
  unsetenv("WAYLAND_DISPLAY");
  setenv("DISPLAY", ":99999", 1);
  Hook hook;
  base::Error err = hook.Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "не удалось подключиться к X-дисплею :99999");
  if (saved) setenv("DISPLAY", keep.c_str(), 1);
  else unsetenv("DISPLAY");
}

}  // namespace
}  // namespace keyboard
