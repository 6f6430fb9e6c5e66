#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "screenshot/image.h"

namespace screenshot {

inline constexpr int kJPEGQuality = 85;

// PNG at the default compression level, colour type RGB (the image is opaque, so nothing is
// lost), rows unfiltered: on screen content that is smaller than adaptive filtering and far
// quicker to make.
base::Result<std::string> EncodePNG(const RGBAImage& img);
// Baseline JPEG, 4:2:0, the given quality.
base::Result<std::string> EncodeJPEG(const RGBAImage& img, int quality = kJPEGQuality);
// RFC 4648 standard alphabet, "=" padding, no line breaks.
std::string EncodeBase64(std::string_view bytes);

// What the screenshot question needs from one image: the PNG for the clipboard, the JPEG and its
// Base64 text for the model. The PNG's parts are compressed on a second thread beside the JPEG
// and its text, and on this one once they are made.
struct Encoded {
  base::Result<std::string> PNG = std::string();
  base::Result<std::string> JPEG = std::string();
  std::string Base64;  // empty when the JPEG failed
};
Encoded EncodeForQuestion(const RGBAImage& img);

}  // namespace screenshot
