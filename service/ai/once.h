#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "context/chat_message.h"

namespace ai {

// One short answer of `model`, not streamed, within `deadline` (a classifier's verdict, not
// an answer for the user: nothing is broadcast or printed).
base::Result<std::string> CompleteOnce(const std::string& model,
                                       const std::vector<context::ChatMessage>& messages,
                                       std::chrono::milliseconds deadline);

}  // namespace ai
