#include "task/tasks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "audio/capture_internal.h"
#include "config/config.h"
#include "protocol/message.h"
#include "screenshot/pipeline.h"
#include "task/queue.h"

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
      messages_.push_back(std::move(m));
    });
  }
  void TearDown() override { protocol::SetBroadcastSink(nullptr); }

  std::vector<std::string> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<protocol::Message> errors() {
    std::lock_guard lock(mu_);
    std::vector<protocol::Message> out;
    for (const auto& m : messages_) {
      if (m.Type == "error") out.push_back(m);
    }
    return out;
  }
  static std::string run(const Task& t) {
    testing::internal::CaptureStdout();
    t();
    return testing::internal::GetCapturedStdout();
  }

  std::mutex mu_;
  std::vector<std::string> sent_;
  std::vector<protocol::Message> messages_;
};

// The console line that starts with `prefix`, without its stamp and line end.
std::string consoleLine(const std::string& out, const std::string& prefix) {
  size_t at = out.find("] " + prefix);
  if (at == std::string::npos) return {};
  at += 2;
  return out.substr(at, out.find('\n', at) - at);
}

TEST_F(TasksTest, UnknownNamesGiveTheWarningTask) {
  for (std::string name : {"Voice", "VOICE", "screenshot", "", "nope"}) {
    Task t = CreateTaskFromHotkeyName(name);
    ASSERT_TRUE(t) << name;
    std::string out = run(t);
    EXPECT_NE(out.find("⚠️ Неизвестный хоткей: " + name + "\n"),
              std::string::npos)
        << out;
  }
  EXPECT_EQ(sent(), std::vector<std::string>(5, "error"));
}

// Every way a question or command fails before its answer begins ends in the console's line
// and the same text to the pages, marked so that a page leaves a streaming answer alone.
TEST_F(TasksTest, FailedQuestionsReachThePagesWithTheConsoleLine) {
  auto chunkOf = [](const char* source) {
    auto sink = std::make_shared<audio::SampleSink>(source, "test");
    std::vector<float> samples(1600, 0.1f);
    sink->Append(samples.data(), samples.size());
    sink->Finish();
    return sink;
  };
  struct Case {
    const char* name;
    std::function<void()> run;
    std::string line;  // the console line, or its beginning where the cause is the platform's
  } cases[] = {
      {"unknown hotkey", [] { CreateTaskFromHotkeyName("nope")(); }, "⚠️ Неизвестный хоткей: nope"},
      {"failing task", [] { RunTask([] { throw std::runtime_error("boom"); }); },
       "❌ Паника при выполнении задачи: boom"},
      {"no screen to capture", [] { CreateTaskFromHotkeyName("sql")(); },
       "❌ Ошибка захвата скриншота: "},
      {"picture too small",
       [] {
         screenshot::processScreenshot(screenshot::RGBAImage::Allocate(40, 600), "screen", "p",
                                       "quiz");
       },
       "⚠️ Изображение слишком маленькое: 40x600 пикселей (минимум 50x50)"},
      {"nothing recorded", [] { audio::internal::processAndRespond("p", {}); },
       "⚠️ Нет аудио данных для обработки"},
      {"no prompt", [&] { audio::internal::processAndRespond("", {{chunkOf("")}}); },
       "⚠️ Пустой промпт для обработки"},
      {"transcription fails", [&] { audio::internal::processAndRespond("p", {{chunkOf("")}}); },
       "❌ Ошибка транскрибации: "},
      {"neither source transcribed",
       [&] {
         audio::internal::processAndRespond("p", {{chunkOf("microphone"), chunkOf("system_audio")}});
       },
       "⚠️ Не удалось распознать речь ни с одного источника"},
  };
  // No display of any kind, and transcription that fails at once.
  for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "QUORVEL_CAPTURE"}) {
    unsetenv(var);
  }
  config::Config cfg;
  cfg.TranscriptionProvider = "local";
  config::InitializeWith(cfg);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = errors().size();
    std::string out = run(c.run);
    std::string line = consoleLine(out, c.line);
    ASSERT_FALSE(line.empty()) << out;
    auto sentErrors = errors();
    ASSERT_EQ(sentErrors.size(), before + 1) << out;
    EXPECT_EQ(sentErrors.back().Content, line);
    EXPECT_EQ(sentErrors.back().Metadata, protocol::Json({{"before_answer", true}}));
  }
  const std::vector<std::string> all = sent();
  EXPECT_EQ(std::count(all.begin(), all.end(), "stream_start"), 0);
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
  for (const auto& err : TasksTest::errors()) {
    EXPECT_EQ(err.Metadata, protocol::Json({{"before_answer", true}}));
    EXPECT_EQ(err.Content.rfind("❌ ", 0), 0u) << err.Content;
  }
}

}  // namespace
}  // namespace task
