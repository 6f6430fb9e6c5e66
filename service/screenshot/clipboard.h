#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace screenshot {

// The system clipboard, for one thing only: putting a PNG image on it.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Finds what the platform needs to reach the clipboard; the error says what is missing.
  virtual base::Error Init() = 0;
  // Replaces the clipboard's contents with the PNG. Starts the write and returns at once; the
  // outcome is not reported. Only after a successful Init.
  virtual void WritePNG(std::string png) = 0;
};

// The platform's clipboard.
std::unique_ptr<Clipboard> NewClipboard();

}  // namespace screenshot
