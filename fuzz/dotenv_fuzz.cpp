// The .env reader: any bytes a user (or an editor, or a copy from a web page) leaves in the
// file. Beyond memory errors it checks what the rest of start-up relies on: a rejected file
// names a line that exists, and an accepted one yields only well-formed keys.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/dotenv.h"

namespace {

bool isKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  base::Result<config::EnvPairs> parsed = config::ParseDotenv(text);
  if (!parsed.ok()) {
    const std::string message = parsed.error().message();
    const size_t at = message.find("line ");
    if (at == std::string::npos) std::abort();
    long line = std::strtol(message.c_str() + at + 5, nullptr, 10);
    long lines = 1;  // a lone CR is not a line end in this format; CRLF counts once
    for (char c : text) lines += c == '\n';
    if (line < 1 || line > lines) std::abort();
    return 0;
  }
  for (const auto& [key, value] : parsed.value()) {
    if (key.empty()) std::abort();
    for (char c : key) {
      if (!isKeyChar(c)) std::abort();
    }
  }
  return 0;
}
