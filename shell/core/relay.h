#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace shellcore {

// Turns the child's output, as it arrives in reads of any size, into the entries the shell
// prints after "🤖 Server: ". Each read becomes one entry, trimmed of white space at both
// ends. A UTF-8 sequence cut by the read boundary is held back and completes the next read
// (service lines are Russian: splitting a letter must not lose the whole read); a read that
// is not valid UTF-8 otherwise is dropped.
class OutputRelay {
 public:
  std::optional<std::string> Feed(std::string_view bytes);

 private:
  std::string pending_;
};

// Prints whole lines to standard output, one write per line, so threads never mix lines.
void PrintLine(std::string_view line);

}  // namespace shellcore
