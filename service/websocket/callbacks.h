#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "protocol/message.h"

// The gateway knows nothing of the service beyond tab switching: every other page command is
// passed to these slots, which start-up fills before the server starts and nobody writes
// afterwards (so they are read without a lock). An empty slot gets a warning in the log and,
// where the page expects an answer, an error reply.
namespace websocket {

extern std::function<void(const std::string& hotkey)> HotkeyCallback;
extern std::function<void(int64_t tabId, const std::string& text)> TextInputCallback;

// The device lists as the page receives them in "audio_devices" metadata: "microphone_devices",
// "system_audio_devices", "current_microphone_index", "current_system_audio_index".
extern std::function<base::Result<protocol::Json>()> GetAudioDevicesCallback;
extern std::function<base::Error(int64_t deviceIndex)> SetAudioDeviceCallback;
extern std::function<std::string()> GetCurrentAudioDeviceCallback;
extern std::function<base::Error(int64_t deviceIndex)> SetMicrophoneDeviceCallback;
extern std::function<std::string()> GetCurrentMicrophoneCallback;
extern std::function<base::Error(int64_t deviceIndex)> SetSystemAudioDeviceCallback;
extern std::function<std::string()> GetCurrentSystemAudioCallback;
extern std::function<bool()> CheckBlackHoleCallback;

// The keys in force and what stands in their way, for the page's help panel ("hotkeys"
// metadata); empty slot: no reply, as for any command the service does not know.
extern std::function<protocol::Json()> GetHotkeysCallback;
// The saved-history commands (every type that begins with "history_"), answered through the
// reply function, which puts a direct reply on the requesting page's queue.
extern std::function<void(const protocol::ClientMessage& msg,
                          const std::function<void(protocol::Message)>& reply)>
    HistoryCommandCallback;
// The profile and own-prompt commands (types that begin with "profile_" or "prompt_"), answered
// the same way.
extern std::function<void(const protocol::ClientMessage& msg,
                          const std::function<void(protocol::Message)>& reply)>
    ProfileCommandCallback;

// The settings panel's commands (every type that begins with "settings_"), answered the same way.
extern std::function<void(const protocol::ClientMessage& msg,
                          const std::function<void(protocol::Message)>& reply)>
    SettingsCommandCallback;
// "answer_line": the page's "answer this" on an interviewer's line of the conversation
// transcript; the line's id is the message's content.
extern std::function<void(int64_t line)> AnswerLineCallback;

// Browser window control for "hide_window" / "show_window". Empty until a window module
// provides it; the page then gets "Failed to hide window: ..." with kNoWindowControl.
extern std::function<base::Error()> HideBrowserWindow;
extern std::function<base::Error()> ShowBrowserWindow;
inline constexpr const char* kNoWindowControl = "управление окнами браузера ещё не поддерживается";

}  // namespace websocket
