#pragma once

#include <functional>
#include <string>

namespace console {

// A line that a higher module adds under the status box (the conversation mode's figures).
void SetStatusExtra(std::function<std::string()> extra);

}  // namespace console
