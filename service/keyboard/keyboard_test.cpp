#include "keyboard/keyboard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace keyboard {
namespace {

// A source whose events the test pushes; Run waits for them like a real connection would.
class FakeSource : public Source {
 public:
  base::Error openError;
  base::Error Open() override { return openError; }
  base::Error Run(const std::function<void(const RawKey&)>& sink) override {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !queue_.empty() || gone_; });
      while (!queue_.empty()) {
        RawKey k = queue_.front();
        queue_.erase(queue_.begin());
        lock.unlock();
        sink(k);
        lock.lock();
      }
      if (stop_) return {};
      if (gone_) return base::Error::New("connection lost");
    }
  }
  void Interrupt() override {
    std::lock_guard lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  std::string Mechanism() const override { return "fake"; }
  void Push(RawKey k) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(k));
    cv_.notify_all();
  }
  void Vanish() {
    std::lock_guard lock(mu_);
    gone_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RawKey> queue_;
  bool stop_ = false;
  bool gone_ = false;
};

RawKey Down(unsigned code, std::string key) { return {code, std::move(key), true, false}; }
RawKey Up(unsigned code, std::string key = "") { return {code, std::move(key), false, false}; }

// Keycodes as a pc105 keymap has them; only their distinctness matters here.
constexpr unsigned kShiftL = 50, kShiftR = 62, kCtrl = 37, kAlt = 64, kSuper = 133, kS = 39,
                   kQ = 24, kSpace = 65;

void HoldAllModifiers(Hook& hook) {
  hook.Process(Down(kShiftL, "shift"));
  hook.Process(Down(kCtrl, "ctrl"));
  hook.Process(Down(kAlt, "alt"));
  hook.Process(Down(kSuper, "cmd"));
}

TEST(Hook, CombinationFiresWhenItsKeyGoesDownWithExactlyItsModifiers) {
  Hook hook(std::make_unique<FakeSource>());
  std::vector<std::string> fired;
  hook.Register({"s", "shift", "ctrl", "alt", "cmd"}, [&](const KeyEvent&) { fired.push_back("s-all"); });
  hook.Register({"q", "shift", "ctrl", "alt", "cmd"}, [&](const KeyEvent&) { fired.push_back("q-all"); });
  hook.Register({"s", "ctrl", "alt", "cmd"}, [&](const KeyEvent&) { fired.push_back("s-no-shift"); });

  // Shift missing: only the chord without Shift matches.
  hook.Process(Down(kCtrl, "ctrl"));
  hook.Process(Down(kAlt, "alt"));
  hook.Process(Down(kSuper, "cmd"));
  hook.Process(Down(kS, "s"));
  EXPECT_EQ(fired, (std::vector<std::string>{"s-no-shift"}));
  fired.clear();

  // A modifier going down late completes nothing: the chord is the key's own press.
  hook.Process(Down(kShiftR, "shift"));
  EXPECT_TRUE(fired.empty());

  // A further key while s is still held fires only its own chord.
  hook.Process(Down(kQ, "q"));
  EXPECT_EQ(fired, (std::vector<std::string>{"q-all"}));
  fired.clear();

  hook.Process(Up(kS));
  hook.Process(Down(kS, "s"));
  EXPECT_EQ(fired, (std::vector<std::string>{"s-all"}));
  fired.clear();
  hook.Process(Up(kS));
  hook.Process(Up(kQ));
  hook.Process(Down(kSpace, "space"));
  EXPECT_TRUE(fired.empty());
}

TEST(Hook, RepeatsAreMarkedButAPressFiresOnceUntilItsKeyIsReleased) {
  Hook hook(std::make_unique<FakeSource>());
  std::vector<KeyEvent> seen;
  int fired = 0;
  hook.Register({"r", "shift", "ctrl", "alt", "cmd"}, [&](const KeyEvent&) { ++fired; });
  hook.OnKey([&](const KeyEvent& e) { seen.push_back(e); });
  HoldAllModifiers(hook);
  hook.Process(Down(27, "r"));
  hook.Process(Down(27, "r"));                 // the server repeats without a release
  hook.Process({27, "r", true, /*Repeat=*/true});  // or marks the repeat itself
  EXPECT_EQ(fired, 1);
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_FALSE(seen[4].Repeat);
  EXPECT_TRUE(seen[5].Repeat);
  EXPECT_TRUE(seen[6].Repeat);
  EXPECT_TRUE(seen[6].Mods.All());
  EXPECT_EQ(seen[6].Key, "r");
  hook.Process(Up(27));
  hook.Process(Down(27, "r"));
  EXPECT_EQ(fired, 2) << "a new press after the release counts";
}

TEST(Hook, ModifiersAndReleasesTrackLeftAndRightAlike) {
  Hook hook(std::make_unique<FakeSource>());
  std::vector<KeyEvent> seen;
  hook.OnKey([&](const KeyEvent& e) { seen.push_back(e); });
  hook.Process(Down(kShiftL, "shift"));
  hook.Process(Down(kShiftR, "shift"));
  hook.Process(Up(kShiftL));
  EXPECT_TRUE(seen.back().Mods.Shift) << "the right shift is still down";
  EXPECT_EQ(seen.back().Kind, EventKind::KeyUp);
  EXPECT_EQ(seen.back().Key, "shift") << "an up without a name takes the name it went down with";
  hook.Process(Up(kShiftR));
  EXPECT_FALSE(seen.back().Mods.Shift);
  EXPECT_TRUE(hook.Held().empty());
  // A release of a key never seen going down (held before the listener started) is harmless.
  hook.Process(Up(99, "x"));
  EXPECT_EQ(seen.back().Key, "x");
  EXPECT_EQ(FormatEvent(KeyEvent{EventKind::KeyDown, "s", 39, {true, true, true, true}, false}),
            "{Kind:down Key:s Keycode:39 Repeat:false Mods:[shift ctrl alt cmd]}");
  EXPECT_EQ(FormatKeys({"space", "shift", "ctrl", "alt", "cmd"}), "[space shift ctrl alt cmd]");
}

TEST(Hook, RunsOnItsOwnThreadAndStopsCleanly) {
  auto owned = std::make_unique<FakeSource>();
  FakeSource* source = owned.get();
  Hook hook(std::move(owned));
  std::mutex mu;
  std::condition_variable cv;
  std::thread::id callbackThread;
  int fired = 0;
  hook.Register({"s", "ctrl"}, [&](const KeyEvent&) {
    std::lock_guard lock(mu);
    callbackThread = std::this_thread::get_id();
    ++fired;
    cv.notify_all();
  });
  ASSERT_FALSE(hook.Start());
  EXPECT_TRUE(hook.Start()) << "a second start is refused";
  EXPECT_EQ(hook.Mechanism(), "fake");
  source->Push(Down(kCtrl, "ctrl"));
  source->Push(Down(kS, "s"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return fired == 1; }));
    EXPECT_NE(callbackThread, std::this_thread::get_id());
  }
  hook.End();
  EXPECT_FALSE(hook.Wait()) << "a stop asked for is no error";
  hook.End();  // twice is fine
}

TEST(Hook, ReportsWhyTheEventsStopped) {
  auto owned = std::make_unique<FakeSource>();
  FakeSource* source = owned.get();
  Hook hook(std::move(owned));
  ASSERT_FALSE(hook.Start());
  source->Vanish();
  base::Error err = hook.Wait();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "connection lost");
  hook.End();
}

TEST(Hook, StartFailureLeavesNothingRunning) {
  auto owned = std::make_unique<FakeSource>();
  owned->openError = base::Error::New("no display");
  Hook hook(std::move(owned));
  base::Error err = hook.Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "no display");
  EXPECT_FALSE(hook.Wait()) << "Wait returns at once when nothing runs";
  hook.End();
}

TEST(Hook, EndFromACallbackDoesNotDeadlock) {
  auto owned = std::make_unique<FakeSource>();
  FakeSource* source = owned.get();
  Hook hook(std::move(owned));
  hook.OnKey([&](const KeyEvent&) { hook.End(); });
  ASSERT_FALSE(hook.Start());
  source->Push(Down(kS, "s"));
  EXPECT_FALSE(hook.Wait());
  hook.End();
}

}  // namespace
}  // namespace keyboard
