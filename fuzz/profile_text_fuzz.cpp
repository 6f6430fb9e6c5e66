// A profile's text from the bytes a user hands over or leaves in the profile folder: Markdown,
// plain text or a PDF read by poppler. Beyond memory errors it checks what the system prompt
// relies on: accepted text is valid UTF-8 without NUL and within the size limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "profile/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // A PDF goes to poppler, anything else to the plain-text check, as a file's name would say.
  const profile::Format format =
      bytes.substr(0, 5) == "%PDF-" ? profile::Format::Pdf : profile::Format::Markdown;
  base::Result<std::string> text = profile::TextFromBytes(bytes, format);
  if (!text.ok()) {
    if (text.error().message().empty()) std::abort();
    return 0;
  }
  if (profile::InvalidUtf8At(text.value()) != std::string_view::npos) std::abort();
  if (text->find('\0') != std::string::npos) std::abort();
  if (text->size() > profile::kMaxTextBytes) std::abort();
  return 0;
}
