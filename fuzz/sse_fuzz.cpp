// The model's answer stream as it arrives from the network: bytes cut into lines whatever the
// read boundaries, data lines read as chunk objects, error bodies read for their message.
// Besides memory errors it checks that where the network happens to split the stream never
// changes the lines (a CRLF split across two reads is one line end).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ai/sse.h"

namespace {

std::vector<std::string> drain(ai::LineSplitter& s) {
  std::vector<std::string> lines;
  while (auto line = s.Next()) lines.push_back(std::move(*line));
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte seeds the read sizes; the rest is the body.
  if (size == 0) return 0;
  unsigned seed = data[0];
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  ai::LineSplitter whole;
  whole.Feed(body);
  std::vector<std::string> expected = drain(whole);

  ai::LineSplitter pieces;
  std::vector<std::string> got;
  for (size_t at = 0; at < body.size();) {
    seed = seed * 1103515245u + 12345u;
    size_t n = 1 + (seed >> 16) % 17;
    pieces.Feed(body.substr(at, n));
    at += n;
    for (std::string& line : drain(pieces)) got.push_back(std::move(line));
  }
  if (got != expected || pieces.PartialSize() != whole.PartialSize()) std::abort();

  for (const std::string& line : expected) {
    auto payload = ai::DataPayload(line);
    if (!payload || *payload == "[DONE]") continue;
    base::Result<ai::ChatChunk> chunk = ai::ParseChunk(*payload);
    if (chunk.ok() && !chunk.value().HasChoice && !chunk.value().Content.empty()) std::abort();
  }
  // A refused request's body (any status outside 2xx/3xx) is read for the server's message.
  (void)ai::ErrorMessageOfBody(body);
  return 0;
}
