#pragma once

#include <functional>

#include "protocol/message.h"

namespace app {

using SettingsReply = std::function<void(protocol::Message)>;

// "settings_get" -> "settings"; "settings_save" {values} -> "settings_saved" or "settings_error"
// (nothing written); "settings_check" {values} -> "settings_check" {kind, message, listed,
// models}. Values: an object of keys to strings (null: back to .env or the default).
void HandleSettingsCommand(const protocol::ClientMessage& msg, const SettingsReply& send);

}  // namespace app
