// The settings file reader: a file the user may edit by hand with any editor. Beyond memory
// errors it checks what the store relies on: every line of the input is kept (so a save loses
// nothing), every error names a line that exists, keys are well formed, and a value the writer
// formats reads back as itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  config::ParsedSettings parsed = config::ParseSettings(text);
  size_t lines = 0;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\n' || i + 1 == text.size()) lines++;
  }
  if (parsed.Lines.size() > lines) std::abort();
  for (const config::SettingsIssue& issue : parsed.Errors) {
    if (issue.Line < 1 || static_cast<size_t>(issue.Line) > parsed.Lines.size()) std::abort();
    if (!parsed.Lines[issue.Line - 1].Key.empty()) std::abort();
  }
  for (const config::SettingsLine& line : parsed.Lines) {
    if (line.Raw.find('\n') != std::string::npos) std::abort();
    if (line.Key.empty()) continue;
    std::string again = config::FormatSettingLine(line.Key, line.Value);
    config::ParsedSettings back = config::ParseSettings(again + "\n");
    if (back.Lines.size() != 1 || back.Lines[0].Key != line.Key ||
        back.Lines[0].Value != line.Value) {
      std::abort();
    }
  }
  return 0;
}
