// A page's WebSocket message, from decoding to the handler it reaches: the client-message
// parser, the dispatch on its type, and what the handlers do with the page's arguments (hotkey
// names through the real task factory, tab ids into the shared state, device indexes, text
// echoed into the console and into replies). Every reply and broadcast is encoded as it would
// go on the wire and must come out as valid JSON, whatever bytes the page sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/config.h"
#include "console/console.h"
#include "protocol/message.h"
#include "task/tasks.h"
#include "websocket/callbacks.h"
#include "websocket/handlers.h"

namespace {

using protocol::Json;

void mustEncode(const protocol::Message& msg) {
  Json j = Json::parse(msg.ToJson(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object() || j["type"] != msg.Type) std::abort();
}

class EncodingReplier : public websocket::Replier {
 public:
  void Reply(protocol::Message msg) override { mustEncode(msg); }
};

// Stand-ins for the service's slots that check and use the arguments as the service does,
// without starting answers or touching devices. An odd device index fails, so both the error
// and the success replies are reached.
void installSlots() {
  websocket::HotkeyCallback = [](const std::string& name) {
    task::Task t = task::CreateTaskFromHotkeyName(name);
    if (!t) std::abort();
  };
  websocket::TextInputCallback = [](int64_t tab, const std::string& text) {
    config::GetState().SetCurrentTabId(tab);
    console::HighlightQuestionType("text", text);
  };
  auto setDevice = [](int64_t index) -> base::Error {
    if (index < 0 || index % 2 != 0) return base::Error::New("invalid device index");
    return {};
  };
  websocket::SetAudioDeviceCallback = setDevice;
  websocket::SetMicrophoneDeviceCallback = setDevice;
  websocket::SetSystemAudioDeviceCallback = setDevice;
  websocket::GetCurrentAudioDeviceCallback = [] { return std::string("Микрофон \xff"); };
  websocket::GetCurrentMicrophoneCallback = [] { return std::string(); };
  websocket::GetCurrentSystemAudioCallback = [] { return std::string("monitor"); };
  websocket::GetAudioDevicesCallback = []() -> base::Result<Json> {
    return Json{{"microphone_devices", Json::array()}, {"system_audio_devices", Json::array()},
                {"current_microphone_index", -1}, {"current_system_audio_index", -1}};
  };
  websocket::CheckBlackHoleCallback = [] { return false; };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  config::Config cfg;
  cfg.DebugMode = true;  // debug-only console lines carry the page's text too
  config::InitializeWith(cfg);
  protocol::SetBroadcastSink([](protocol::Message msg) { mustEncode(msg); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks whether the service's slots are filled, so the empty-slot answers
  // are fuzzed as well; the rest is the message as it arrives in a WebSocket text frame.
  if (size == 0) return 0;
  const bool slots = data[0] & 1;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (slots) {
    installSlots();
  } else {
    websocket::HotkeyCallback = nullptr;
    websocket::TextInputCallback = nullptr;
    websocket::GetAudioDevicesCallback = nullptr;
    websocket::SetAudioDeviceCallback = nullptr;
    websocket::SetMicrophoneDeviceCallback = nullptr;
    websocket::SetSystemAudioDeviceCallback = nullptr;
    websocket::CheckBlackHoleCallback = nullptr;
  }
  base::Result<protocol::ClientMessage> msg = protocol::ParseClientMessage(text);
  if (!msg.ok()) return 0;
  EncodingReplier replier;
  websocket::Dispatch(msg.value(), replier);
  // What the page typed comes back to every page in its question's stream_start.
  mustEncode(protocol::Message{"stream_start", msg.value().Content, std::nullopt,
                               protocol::StreamMetadata("text", msg.value().Content, "",
                                                        msg.value().Hotkey),
                               msg.value().TabId});
  return 0;
}
