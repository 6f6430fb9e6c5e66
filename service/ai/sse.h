#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

// The server-sent-event side of a streamed chat completion: cutting the byte stream into
// lines and reading the chunk objects out of data lines. Kept apart from the transport so the
// rules can be tested on plain text.
namespace ai {

// One streamed response object of the model.
struct ChatChunk {
  // True when the object had at least one element in "choices"; the per-source voice streams
  // announce such chunks even when their text is empty.
  bool HasChoice = false;
  std::string Content;  // "delta"/"content" of the first choice, empty when absent
  std::string FinishReason;
  // When the network read that delivered this chunk began; lets the relay be measured.
  std::chrono::steady_clock::time_point Received;
};

// Cuts bytes into lines ending in LF, CR or CRLF (a CRLF split across two reads is still one
// line end). Line ends are not part of the lines; a line still waiting for its end stays inside.
class LineSplitter {
 public:
  void Feed(std::string_view bytes);
  std::optional<std::string> Next();
  // Bytes of the line that has not ended yet.
  std::size_t PartialSize() const { return buffer_.size() - pos_; }

 private:
  std::string buffer_;
  std::size_t pos_ = 0;   // start of the first line not handed out
  std::size_t scan_ = 0;  // where the search for the next line end resumes
  bool skipLF_ = false;   // the last line ended in CR, so a following LF belongs to it
};

// The payload of a data line: "data:" with or without one space after it, surrounding white
// space removed. nullopt for every other line (comments, "event:", blank lines).
std::optional<std::string_view> DataPayload(std::string_view line);

// Reads one payload. An object with an "error" member becomes an error carrying the server's
// message; text that is not a JSON object is an error as well.
base::Result<ChatChunk> ParseChunk(std::string_view payload);

// The server's text for an {"error": ...} value: its "message" (a string, or strings joined),
// or the whole value when it has none. nullopt when `body` holds no error object.
std::optional<std::string> ErrorMessageOfBody(std::string_view body);

}  // namespace ai
