#include "hotkey/listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "config/config.h"
#include "task/queue.h"

namespace hotkey {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Press {
  const char* name;
  std::chrono::milliseconds at;
  bool counts;
};

struct Case {
  const char* what;
  std::chrono::milliseconds global, perHotkey, phantom;
  std::vector<Press> presses;
};

void Install(std::chrono::milliseconds global, std::chrono::milliseconds perHotkey,
             std::chrono::milliseconds phantom) {
  config::Config cfg;
  cfg.GlobalCooldown = global;
  cfg.HotkeyCooldown = perHotkey;
  cfg.PhantomProtection = phantom;
  config::InitializeWith(cfg);
}

TEST(CanExecuteHotkey, CooldownTable) {
  const Case cases[] = {
      {"all limits off: every press counts, repeats too", 0ms, 0ms, 0ms,
       {{"sql", 0ms, true}, {"sql", 0ms, true}, {"sql", 1ms, true}}},
      {"global: another hotkey waits, then passes", 1000ms, 0ms, 0ms,
       {{"sql", 0ms, true}, {"algo", 400ms, false}, {"algo", 1100ms, true}}},
      {"per hotkey: the same one waits, another does not", 0ms, 1000ms, 0ms,
       {{"sql", 0ms, true}, {"sql", 400ms, false}, {"algo", 400ms, true}, {"algo", 1399ms, false},
        {"sql", 1000ms, true}}},
      {"phantom: any two presses too close", 0ms, 0ms, 300ms,
       {{"sql", 0ms, true}, {"algo", 200ms, false}, {"sql", 299ms, false}, {"algo", 300ms, true}}},
      {"a rejected press does not extend the cooldown", 1000ms, 0ms, 0ms,
       {{"sql", 0ms, true}, {"sql", 400ms, false}, {"sql", 1050ms, true}}},
      {"negative limits are off", -5ms, -5ms, -5ms, {{"sql", 0ms, true}, {"sql", 0ms, true}}},
      {"global decides before per hotkey", 500ms, 1000ms, 0ms,
       {{"sql", 0ms, true}, {"sql", 600ms, false}, {"algo", 600ms, true}}},
  };
  const auto t0 = Clock::now();
  for (const auto& c : cases) {
    Install(c.global, c.perHotkey, c.phantom);
    for (std::size_t i = 0; i < c.presses.size(); ++i) {
      const auto& p = c.presses[i];
      EXPECT_EQ(canExecuteHotkey(p.name, t0 + p.at), p.counts) << c.what << ", press " << i;
    }
  }
}

TEST(CanExecuteHotkey, ARejectedPressChangesNoTime) {
  Install(1000ms, 1000ms, 1000ms);
  const auto t0 = Clock::now();
  auto& st = config::GetState();
  ASSERT_TRUE(canExecuteHotkey("sql", t0));
  EXPECT_EQ(st.LastGlobalHotkey, t0);
  EXPECT_EQ(st.LastHotkeyAction, t0);
  EXPECT_EQ(st.LastHotkeyTime.at("sql"), t0);
  ASSERT_FALSE(canExecuteHotkey("algo", t0 + 10ms));
  EXPECT_EQ(st.LastGlobalHotkey, t0);
  EXPECT_EQ(st.LastHotkeyAction, t0);
  EXPECT_EQ(st.LastHotkeyTime.count("algo"), 0u);
}

HotkeyConfig Row(const std::string& name, int* made) {
  return {name, {"x", "shift", "ctrl", "alt", "cmd"}, [made] {
            ++*made;
            return task::Task([] {});
          }};
}

TEST(OnHotkey, StopAndClearSkipTheCooldownsAndLeaveTheTimes) {
  Install(1h, 1h, 1h);  // nothing but stop and clear can pass after the first press
  task::CreateTaskQueue(100);
  auto& queue = task::GetTaskQueue();
  int made = 0;
  keyboard::KeyEvent ev;
  onHotkey(Row("sql", &made), ev);
  ASSERT_EQ(queue.size(), 1u);
  auto& st = config::GetState();
  const auto before = *st.LastGlobalHotkey;
  for (int i = 0; i < 3; ++i) onHotkey(Row("stop", &made), ev);
  onHotkey(Row("clear", &made), ev);
  EXPECT_EQ(queue.size(), 5u);
  EXPECT_EQ(*st.LastGlobalHotkey, before);
  EXPECT_EQ(*st.LastHotkeyAction, before);
  EXPECT_EQ(st.LastHotkeyTime.count("stop"), 0u);
  // The next press is judged against the one before the stops.
  onHotkey(Row("algo", &made), ev);
  EXPECT_EQ(queue.size(), 5u) << "blocked by the first sql press";
  EXPECT_EQ(made, 5) << "a blocked press makes no task";
}

TEST(OnHotkey, SetsTheCurrentHotkey) {
  Install(0ms, 0ms, 0ms);
  task::CreateTaskQueue(100);
  int made = 0;
  onHotkey(Row("voice", &made), {});
  EXPECT_EQ(config::GetState().GetCurrentHotkey(), "voice");
  onHotkey(Row("status", &made), {});
  EXPECT_EQ(config::GetState().GetCurrentHotkey(), "status");
  EXPECT_EQ(task::GetTaskQueue().size(), 2u);
}

TEST(OnHotkey, AFullQueueHoldsTheListenerUntilThereIsRoom) {
  Install(0ms, 0ms, 0ms);
  task::CreateTaskQueue(1);
  auto& queue = task::GetTaskQueue();
  int made = 0;
  onHotkey(Row("help", &made), {});
  std::atomic<bool> returned{false};
  std::thread listener([&] {
    onHotkey(Row("status", &made), {});
    returned = true;
  });
  std::this_thread::sleep_for(100ms);  // time for a wrongly non-blocking call to return
  EXPECT_FALSE(returned) << "the press must wait for room, not be dropped";
  ASSERT_TRUE(queue.Receive());
  listener.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(queue.size(), 1u) << "the waiting task got in";
}

}  // namespace
}  // namespace hotkey
