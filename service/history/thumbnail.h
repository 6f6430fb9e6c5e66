#pragma once

#include <string>
#include <string_view>

namespace history {

// A small JPEG preview (a few tens of KB) of a screenshot question's picture, given as the
// Base64 JPEG text the model received. Empty when the picture cannot be read.
std::string MakeThumbnail(std::string_view jpegBase64, int maxWidth = 320);

}  // namespace history
