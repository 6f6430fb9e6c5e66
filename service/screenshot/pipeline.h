#pragma once

#include <cstddef>
#include <string>

#include "screenshot/image.h"

namespace screenshot {

// Captured images narrower or lower than this are refused (50 itself is accepted).
inline constexpr int kMinImageSide = 50;
// Images are scaled down until their longer side is at most this.
inline constexpr int kMaxImageSide = 1920;
// The largest JPEG sent to the model: 20 MiB.
inline constexpr std::size_t kMaxJPEGBytes = 20u * 1024 * 1024;

// The question of every screenshot hotkey but the browser one: captures the whole desktop,
// prepares it and starts the answer with the prompt, labelled with the question type.
void CaptureActiveWindow(std::string prompt, std::string questionType);
// The same with the question type "browser" (the whole desktop is captured here too).
void CaptureBrowser(std::string prompt);

// Checks, scales and encodes the image, puts the PNG on the clipboard and starts the answer
// task, which streams the model's answer and records it in the current tab's history.
void processScreenshot(RGBAImage image, const std::string& source, std::string prompt,
                       std::string questionType);

}  // namespace screenshot
