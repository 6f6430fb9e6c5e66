#pragma once

#include <string>
#include <string_view>

namespace history {
std::string EncodeBase64(std::string_view bytes);
std::string DecodeBase64(std::string_view text);  // empty on bad input
}  // namespace history
