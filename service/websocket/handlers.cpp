#include "websocket/handlers.h"

#include <string>

#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "websocket/callbacks.h"

namespace websocket {

std::function<void(const std::string&)> HotkeyCallback;
std::function<void(int64_t, const std::string&)> TextInputCallback;
std::function<base::Result<protocol::Json>()> GetAudioDevicesCallback;
std::function<base::Error(int64_t)> SetAudioDeviceCallback;
std::function<std::string()> GetCurrentAudioDeviceCallback;
std::function<base::Error(int64_t)> SetMicrophoneDeviceCallback;
std::function<std::string()> GetCurrentMicrophoneCallback;
std::function<base::Error(int64_t)> SetSystemAudioDeviceCallback;
std::function<std::string()> GetCurrentSystemAudioCallback;
std::function<bool()> CheckBlackHoleCallback;
std::function<protocol::Json()> GetHotkeysCallback;
std::function<void(const protocol::ClientMessage&, const std::function<void(protocol::Message)>&)>
    HistoryCommandCallback;
std::function<void(const protocol::ClientMessage&, const std::function<void(protocol::Message)>&)>
    ProfileCommandCallback;
std::function<void(const protocol::ClientMessage&, const std::function<void(protocol::Message)>&)>
    SettingsCommandCallback;
std::function<void(int64_t line)> AnswerLineCallback;
std::function<base::Error()> HideBrowserWindow;
std::function<base::Error()> ShowBrowserWindow;

namespace {

using protocol::Message;

long long ll(int64_t v) { return static_cast<long long>(v); }

void replyError(Replier& requester, const std::string& text) {
  requester.Reply(protocol::NewDirectReply("error", text));
}

void handleHotkeyTrigger(const std::string& hotkey) {
  base::Logf("Hotkey triggered from web interface: %s", hotkey.c_str());
  if (HotkeyCallback) {
    HotkeyCallback(hotkey);
  } else {
    base::LogLine("Warning: No hotkey callback registered");
  }
}

void handleTextInput(int64_t tabId, const std::string& text) {
  base::Logf("Text input received from web interface (tab %lld): %s", ll(tabId), text.c_str());
  if (TextInputCallback) {
    TextInputCallback(tabId, text);
  } else {
    base::LogLine("Warning: No text input callback registered");
  }
}

void handleSwitchTab(int64_t tabId) {
  base::Logf("Tab switch received from web interface: switching to tab %lld", ll(tabId));
  config::GetState().SetCurrentTabId(tabId);
}

void handleGetAudioDevices(Replier& requester) {
  base::LogLine("Getting audio devices list");
  if (!GetAudioDevicesCallback) {
    base::LogLine("Warning: No get audio devices callback registered");
    return replyError(requester, "Audio devices callback not registered");
  }
  base::Result<protocol::Json> devices = GetAudioDevicesCallback();
  if (!devices.ok()) {
    std::string err = devices.error().message();
    base::Logf("Error getting audio devices: %s", err.c_str());
    return replyError(requester, "Failed to get audio devices: " + err);
  }
  Message reply = protocol::NewDirectReply("audio_devices");
  reply.Metadata = std::move(devices.value());
  requester.Reply(std::move(reply));
}

// The three device setters differ only in texts, slots and who hears about success.
struct DeviceCommand {
  const char* firstLine;
  const char* warning;
  const char* notRegistered;
  const char* errorLog;
  const char* errorReply;
  const char* successType;
  bool replyToRequester;
  const std::function<base::Error(int64_t)>& set;
  const std::function<std::string()>& currentName;
};

void handleDeviceCommand(const DeviceCommand& cmd, int64_t index, Replier& requester) {
  base::Logf(cmd.firstLine, ll(index));
  if (!cmd.set) {
    base::LogLine(cmd.warning);
    return replyError(requester, cmd.notRegistered);
  }
  if (base::Error err = cmd.set(index)) {
    std::string text = err.message();
    base::Logf(cmd.errorLog, text.c_str());
    return replyError(requester, base::Sprintf(cmd.errorReply, text.c_str()));
  }
  std::string name = cmd.currentName ? cmd.currentName() : std::string();
  if (cmd.replyToRequester) requester.Reply(protocol::NewDirectReply(cmd.successType, name));
  protocol::Broadcast(protocol::NewBroadcast(cmd.successType, name));
}

void handleCheckBlackHole(Replier& requester) {
  base::LogLine("Checking if BlackHole is available");
  bool available = false;
  if (CheckBlackHoleCallback) {
    available = CheckBlackHoleCallback();
  } else {
    base::LogLine("Warning: No BlackHole check callback registered");
  }
  Message reply = protocol::NewDirectReply("blackhole_status");
  reply.Metadata = protocol::Json::object();
  reply.Metadata["available"] = available;
  requester.Reply(std::move(reply));
}

void handleWindowCommand(const std::function<base::Error()>& action, const char* startLine,
                         const char* errorLog, const char* errorReply, const char* successLine,
                         Replier& requester) {
  base::LogLine(startLine);
  base::Error err = action ? action() : base::Error::New(kNoWindowControl);
  if (err) {
    std::string text = err.message();
    base::Logf(errorLog, text.c_str());
    return replyError(requester, base::Sprintf(errorReply, text.c_str()));
  }
  base::LogLine(successLine);
}

}  // namespace

void Dispatch(const protocol::ClientMessage& msg, Replier& requester) {
  const std::string& type = msg.Type;
  if (type == "trigger_hotkey") {
    handleHotkeyTrigger(msg.Hotkey);
  } else if (type == "text_input") {
    handleTextInput(msg.TabId, msg.Content);
  } else if (type == "switch_tab") {
    handleSwitchTab(msg.TabId);
  } else if (type == "get_audio_devices") {
    handleGetAudioDevices(requester);
  } else if (type == "set_audio_device") {
    handleDeviceCommand(
        {"Setting audio device to index: %lld", "Warning: No set audio device callback registered",
         "Audio device callback not registered", "Error setting audio device: %s",
         "Failed to set audio device: %s", "audio_device_set", true, SetAudioDeviceCallback,
         GetCurrentAudioDeviceCallback},
        msg.DeviceIndex, requester);
  } else if (type == "set_microphone_device") {
    handleDeviceCommand(
        {"Setting microphone device to index: %lld",
         "Warning: No set microphone device callback registered",
         "Microphone device callback not registered", "Error setting microphone device: %s",
         "Failed to set microphone device: %s", "microphone_device_set", false,
         SetMicrophoneDeviceCallback, GetCurrentMicrophoneCallback},
        msg.DeviceIndex, requester);
  } else if (type == "set_system_audio_device") {
    handleDeviceCommand(
        {"Setting system audio device to index: %lld",
         "Warning: No set system audio device callback registered",
         "System audio device callback not registered", "Error setting system audio device: %s",
         "Failed to set system audio device: %s", "system_audio_device_set", false,
         SetSystemAudioDeviceCallback, GetCurrentSystemAudioCallback},
        msg.DeviceIndex, requester);
  } else if (type == "check_blackhole") {
    handleCheckBlackHole(requester);
  } else if (type == "get_hotkeys") {
    if (GetHotkeysCallback) {
      Message reply = protocol::NewDirectReply("hotkeys");
      reply.Metadata = GetHotkeysCallback();
      requester.Reply(std::move(reply));
    }
  } else if (type == "hide_window") {
    handleWindowCommand(HideBrowserWindow, "Hiding browser window from web interface",
                        "Error hiding browser window: %s", "Failed to hide window: %s",
                        "Browser window hidden successfully", requester);
  } else if (type == "show_window") {
    handleWindowCommand(ShowBrowserWindow, "Showing browser window from web interface",
                        "Error showing browser window: %s", "Failed to show window: %s",
                        "Browser window shown successfully", requester);
  } else if (type == "answer_line") {
    int64_t line = 0;
    if (config::ParseInt(std::string(base::TrimSpace(msg.Content)), &line) && line > 0 &&
        AnswerLineCallback) {
      AnswerLineCallback(line);
    }
  } else if (type.rfind("history_", 0) == 0) {
    if (!HistoryCommandCallback) {
      base::LogLine("Warning: No history callback registered");
      return replyError(requester, "History callback not registered");
    }
    HistoryCommandCallback(msg, [&requester](protocol::Message m) { requester.Reply(std::move(m)); });
  } else if (type.rfind("profile_", 0) == 0 || type.rfind("prompt_", 0) == 0) {
    if (!ProfileCommandCallback) {
      base::LogLine("Warning: No profile callback registered");
      return replyError(requester, "Profile callback not registered");
    }
    ProfileCommandCallback(msg, [&requester](protocol::Message m) { requester.Reply(std::move(m)); });
  } else if (type.rfind("settings_", 0) == 0) {
    if (!SettingsCommandCallback) {
      base::LogLine("Warning: No settings callback registered");
      return replyError(requester, "Settings callback not registered");
    }
    SettingsCommandCallback(msg,
                            [&requester](protocol::Message m) { requester.Reply(std::move(m)); });
  }
}

}  // namespace websocket
