#include "task/tasks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "config/config.h"
#include "protocol/message.h"

namespace task {
namespace {

using namespace std::chrono_literals;

class TasksTest : public testing::Test {
 protected:
  void SetUp() override {
    config::InitializeWith(config::Config{});
    protocol::SetBroadcastSink([this](protocol::Message m) {
      std::lock_guard lock(mu_);
      sent_.push_back(m.Type);
    });
  }
  void TearDown() override { protocol::SetBroadcastSink(nullptr); }

  std::vector<std::string> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  static std::string run(const Task& t) {
    testing::internal::CaptureStdout();
    t();
    return testing::internal::GetCapturedStdout();
  }

  std::mutex mu_;
  std::vector<std::string> sent_;
};

TEST_F(TasksTest, UnknownNamesGiveTheWarningTask) {
  for (std::string name : {"Voice", "VOICE", "screenshot", "", "nope"}) {
    Task t = CreateTaskFromHotkeyName(name);
    ASSERT_TRUE(t) << name;
    std::string out = run(t);
    EXPECT_NE(out.find("⚠️ Неизвестный хоткей: " + name + "\n"),
              std::string::npos)
        << out;
  }
  EXPECT_TRUE(sent().empty());
}

TEST_F(TasksTest, StopWhileIdleStillReportsAndLeavesOnePendingSignal) {
  std::string out = run(CreateTaskFromHotkeyName("stop"));
  EXPECT_NE(out.find("🛑 Генерация ответа остановлена | Контекст: 0 диалогов "
                     "(0 "
                     "символов)"),
            std::string::npos);
  EXPECT_NE(out.find("💡 Готов к следующему вопросу!"), std::string::npos);
  EXPECT_EQ(sent(), std::vector<std::string>{"generation_stopped"});
  run(CreateTaskFromHotkeyName("stop"));
  EXPECT_TRUE(config::GetState().StopEvent.TryTake());
  EXPECT_FALSE(config::GetState().StopEvent.TryTake());
}

TEST_F(TasksTest, NewTabGuardDropsRequestsCloserThanTheInterval) {
  run(CreateTaskFromHotkeyName("clear"));
  std::this_thread::sleep_for(300ms);
  run(CreateTaskFromHotkeyName("clear"));
  EXPECT_EQ(sent().size(), 1u);
  std::this_thread::sleep_for(300ms);  // 600 ms after the first
  run(NewContextTask());
  EXPECT_EQ(sent(), (std::vector<std::string>{"new_tab", "new_tab"}));
}

TEST_F(TasksTest, HelpAndStatusEndWithTheInvitation) {
  for (std::string name : {"help", "status"}) {
    std::string out = run(CreateTaskFromHotkeyName(name));
    std::string tail =
        "💡 Готов к следующему вопросу! Задайте новый запрос или используйте "
        "горячие клавиши.\n";
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << name;
  }
}

}  // namespace
}  // namespace task

namespace task {
namespace {

// Without a sound library both voice rows still make the voice task: the press starts a
// recording whose capture fails at once, and the page hears that it ended.
TEST_F(TasksTest, VoiceRowsStartARecordingThatReportsAMissingDevice) {
  size_t errors = 0;
  auto errorsSent = [this] {
    size_t n = 0;
    for (const std::string& type : sent()) n += type == "error";
    return n;
  };
  for (std::string name : {"voice", "voice_design"}) {
    std::string out = run(CreateTaskFromHotkeyName(name));
    EXPECT_NE(out.find("✅ Идет запись звука"), std::string::npos) << out;
    EXPECT_EQ(out.find("Неизвестный хоткей"), std::string::npos) << out;
    // The flag goes down before the page is told why, so the recording is over only once
    // its error is out; the next press must not overtake it.
    errors++;
    for (int i = 0; i < 1000 && errorsSent() < errors; i++) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(errorsSent(), errors) << name;
    EXPECT_FALSE(config::GetState().IsRecording()) << name;
  }
  EXPECT_EQ(sent(), (std::vector<std::string>{"recording_start", "recording_stop", "error",
                                              "recording_start", "recording_stop", "error"}));
}

}  // namespace
}  // namespace task
