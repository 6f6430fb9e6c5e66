#include "websocket/handlers.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "websocket/callbacks.h"
#include "websocket/websocket_testing.h"

namespace websocket {
namespace {

class RecordingReplier : public Replier {
 public:
  void Reply(protocol::Message msg) override { replies.push_back(std::move(msg)); }
  std::vector<protocol::Message> replies;
};

// Empties every slot and records broadcasts for the length of a test.
class HandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::InitializeWith(config::Config{});
    clearSlots();
    protocol::SetBroadcastSink([this](protocol::Message m) { broadcasts.push_back(std::move(m)); });
  }
  void TearDown() override {
    protocol::SetBroadcastSink(nullptr);
    clearSlots();
  }
  static void clearSlots() {
    HotkeyCallback = nullptr;
    TextInputCallback = nullptr;
    GetAudioDevicesCallback = nullptr;
    SetAudioDeviceCallback = nullptr;
    GetCurrentAudioDeviceCallback = nullptr;
    SetMicrophoneDeviceCallback = nullptr;
    GetCurrentMicrophoneCallback = nullptr;
    SetSystemAudioDeviceCallback = nullptr;
    GetCurrentSystemAudioCallback = nullptr;
    CheckBlackHoleCallback = nullptr;
    HideBrowserWindow = nullptr;
    ShowBrowserWindow = nullptr;
  }
  void run(const std::string& json) {
    auto msg = protocol::ParseClientMessage(json);
    ASSERT_TRUE(msg.ok()) << json;
    Dispatch(msg.value(), page);
  }
  // "type|content" of each message, for compact expectations.
  static std::vector<std::string> summary(const std::vector<protocol::Message>& msgs) {
    std::vector<std::string> out;
    for (const auto& m : msgs) out.push_back(m.Type + "|" + m.Content);
    return out;
  }

  RecordingReplier page;
  std::vector<protocol::Message> broadcasts;
  testing::LogCapture log;
};

using Lines = std::vector<std::string>;

TEST_F(HandlersTest, EmptySlotsAnswerAsDocumented) {
  struct Case {
    const char* command;
    Lines replies;
    const char* warning;
  };
  const Case cases[] = {
      {R"({"type":"trigger_hotkey","hotkey":"voice"})",
       {},
       "Warning: No hotkey callback registered"},
      {R"({"type":"text_input","tabId":2,"content":"q"})",
       {},
       "Warning: No text input callback registered"},
      {R"({"type":"get_audio_devices"})",
       {"error|Audio devices callback not registered"},
       "Warning: No get audio devices callback registered"},
      {R"({"type":"set_audio_device","deviceIndex":1})",
       {"error|Audio device callback not registered"},
       "Warning: No set audio device callback registered"},
      {R"({"type":"set_microphone_device","deviceIndex":1})",
       {"error|Microphone device callback not registered"},
       "Warning: No set microphone device callback registered"},
      {R"({"type":"set_system_audio_device","deviceIndex":1})",
       {"error|System audio device callback not registered"},
       "Warning: No set system audio device callback registered"},
      {R"({"type":"check_blackhole"})",
       {"blackhole_status|"},
       "Warning: No BlackHole check callback registered"},
      {R"({"type":"hide_window"})",
       {"error|Failed to hide window: управление окнами браузера ещё не поддерживается"},
       "Error hiding browser window: управление окнами браузера ещё не поддерживается"},
      {R"({"type":"show_window"})",
       {"error|Failed to show window: управление окнами браузера ещё не поддерживается"},
       "Error showing browser window: управление окнами браузера ещё не поддерживается"},
  };
  for (const Case& c : cases) {
    page.replies.clear();
    run(c.command);
    EXPECT_EQ(summary(page.replies), c.replies) << c.command;
    EXPECT_TRUE(log.Has(c.warning)) << c.warning;
    for (const auto& r : page.replies) EXPECT_FALSE(r.Timestamp) << "direct replies carry no time";
  }
  EXPECT_TRUE(broadcasts.empty());
}

TEST_F(HandlersTest, BlackHoleStatusIsAlwaysAnswered) {
  run(R"({"type":"check_blackhole"})");
  ASSERT_EQ(page.replies.size(), 1u);
  EXPECT_EQ(
      page.replies[0].ToJson(),
      R"({"type":"blackhole_status","timestamp":"0001-01-01T00:00:00Z","metadata":{"available":false}})");
  CheckBlackHoleCallback = [] { return true; };
  run(R"({"type":"check_blackhole"})");
  EXPECT_EQ(page.replies[1].Metadata["available"], true);
}

TEST_F(HandlersTest, CommandsReachTheirSlotsWithTheirFields) {
  std::vector<std::string> calls;
  HotkeyCallback = [&](const std::string& name) { calls.push_back("hotkey " + name); };
  TextInputCallback = [&](int64_t tab, const std::string& text) {
    calls.push_back("text " + std::to_string(tab) + " " + text);
  };
  run(R"({"type":"trigger_hotkey","hotkey":"no_such_key"})");
  run(R"({"type":"text_input","tabId":4,"content":""})");
  run(R"({"type":"text_input","tabId":4,"content":"привет","extra":[1]})");
  run(R"({"type":"something_new","hotkey":"voice"})");
  EXPECT_EQ(calls, (Lines{"hotkey no_such_key", "text 4 ", "text 4 привет"}));
  EXPECT_TRUE(page.replies.empty());
  EXPECT_TRUE(log.Has("Text input received from web interface (tab 4): привет"));
}

TEST_F(HandlersTest, SwitchTabSetsTheCurrentTabWithoutAnyCheck) {
  for (int64_t tab : {7, 0, -2}) {
    run(R"({"type":"switch_tab","tabId":)" + std::to_string(tab) + "}");
    EXPECT_EQ(config::GetState().GetCurrentTabId(), tab);
  }
  EXPECT_TRUE(page.replies.empty());
}

TEST_F(HandlersTest, DeviceSettersReplyAndBroadcastAsEachCommandSays) {
  std::vector<int64_t> set;
  auto ok = [&](int64_t i) {
    set.push_back(i);
    return base::Error();
  };
  SetAudioDeviceCallback = ok;
  SetMicrophoneDeviceCallback = ok;
  SetSystemAudioDeviceCallback = ok;
  GetCurrentMicrophoneCallback = [] { return std::string("Mic"); };
  GetCurrentSystemAudioCallback = [] { return std::string("BlackHole 2ch"); };
  // No name slot for the generic device: the content stays empty.

  run(R"({"type":"set_audio_device","deviceIndex":3})");
  EXPECT_EQ(summary(page.replies), (Lines{"audio_device_set|"}));
  EXPECT_EQ(summary(broadcasts), (Lines{"audio_device_set|"}));
  EXPECT_TRUE(broadcasts[0].Timestamp.has_value());
  EXPECT_EQ(page.replies[0].ToJson(),
            R"({"type":"audio_device_set","timestamp":"0001-01-01T00:00:00Z"})");

  page.replies.clear();
  broadcasts.clear();
  run(R"({"type":"set_microphone_device","deviceIndex":1})");
  run(R"({"type":"set_system_audio_device","deviceIndex":2})");
  EXPECT_TRUE(page.replies.empty());
  EXPECT_EQ(summary(broadcasts),
            (Lines{"microphone_device_set|Mic", "system_audio_device_set|BlackHole 2ch"}));
  EXPECT_EQ(set, (std::vector<int64_t>{3, 1, 2}));
}

TEST_F(HandlersTest, FailuresGoToTheRequesterOnly) {
  SetMicrophoneDeviceCallback = [](int64_t) { return base::Error::New("device 9 not found"); };
  GetAudioDevicesCallback = []() -> base::Result<protocol::Json> {
    return base::Error::New("no audio");
  };
  run(R"({"type":"set_microphone_device","deviceIndex":9})");
  run(R"({"type":"get_audio_devices"})");
  EXPECT_EQ(summary(page.replies),
            (Lines{"error|Failed to set microphone device: device 9 not found",
                   "error|Failed to get audio devices: no audio"}));
  EXPECT_TRUE(broadcasts.empty());
  EXPECT_TRUE(log.Has("Error setting microphone device: device 9 not found"));
  EXPECT_TRUE(log.Has("Error getting audio devices: no audio"));
}

TEST_F(HandlersTest, DeviceListsAreTheReplysMetadata) {
  GetAudioDevicesCallback = []() -> base::Result<protocol::Json> {
    return protocol::Json{{"microphone_devices", protocol::Json::array()},
                          {"system_audio_devices", protocol::Json::array()},
                          {"current_microphone_index", -1},
                          {"current_system_audio_index", -1}};
  };
  run(R"({"type":"get_audio_devices"})");
  ASSERT_EQ(page.replies.size(), 1u);
  EXPECT_EQ(page.replies[0].Type, "audio_devices");
  EXPECT_EQ(page.replies[0].Metadata["current_microphone_index"], -1);
}

TEST_F(HandlersTest, WindowControlSucceedsSilently) {
  int hidden = 0;
  HideBrowserWindow = [&] {
    ++hidden;
    return base::Error();
  };
  run(R"({"type":"hide_window"})");
  EXPECT_EQ(hidden, 1);
  EXPECT_TRUE(page.replies.empty());
  EXPECT_TRUE(log.Has("Browser window hidden successfully"));
}

}  // namespace
}  // namespace websocket
