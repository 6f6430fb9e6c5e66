#pragma once

#include <functional>

#include "protocol/message.h"

// The page's profile and own-prompt commands. Every command is answered on the requesting page
// only: the state or the data it changed, or "profile_error" with what was wrong.
namespace profile {

// "profile_state", "profile_read", "profile_create", "profile_delete", "profile_select",
// "profile_save", "profile_load_file", "profile_setting", "prompt_read", "prompt_save",
// "prompt_reset".
void HandleCommand(const protocol::ClientMessage& msg,
                   const std::function<void(protocol::Message)>& reply);

}  // namespace profile
