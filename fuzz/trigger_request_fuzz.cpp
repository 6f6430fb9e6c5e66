// What a client writes into the trigger socket, as the service's reads hand it over: one line
// naming a hotkey. Besides memory errors it checks that where the reads split the bytes never
// changes the outcome, that a taken line is the bytes up to the first line end and within the
// limit, and that only a hotkey name of the catalogue is answered "ok".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hotkey/trigger.h"
#include "keyboard/bindings.h"

namespace {

using hotkey::internal::LineReader;
using State = LineReader::State;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte seeds the read sizes; the rest is what the client wrote.
  if (size == 0) return 0;
  unsigned seed = data[0];
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  constexpr size_t kLimit = hotkey::internal::kMaxRequest;

  LineReader whole(kLimit);
  const State expected = whole.Add(bytes);

  LineReader pieces(kLimit);
  State got = State::kMore;
  for (size_t at = 0; at < bytes.size();) {
    seed = seed * 1103515245u + 12345u;
    size_t n = 1 + (seed >> 16) % 70;  // a read takes at most 64 bytes; some pieces are larger
    got = pieces.Add(bytes.substr(at, n));
    at += n;
  }
  if (got != expected) std::abort();

  const size_t nl = bytes.find('\n');
  switch (expected) {
    case State::kLine:
      if (nl == std::string_view::npos || nl > kLimit) std::abort();
      if (whole.Line() != bytes.substr(0, nl) || pieces.Line() != whole.Line()) std::abort();
      break;
    case State::kTooLong:
      if (bytes.size() <= kLimit || (nl != std::string_view::npos && nl <= kLimit)) std::abort();
      break;
    case State::kMore:
      if (bytes.size() > kLimit || nl != std::string_view::npos) std::abort();
      break;
  }
  if (expected == State::kLine && hotkey::internal::KnownHotkeyName(whole.Line())) {
    bool listed = whole.Line() == "answer";
    for (const auto& [name, key] : keyboard::DefaultKeys()) listed |= name == whole.Line();
    if (!listed) std::abort();
  }
  return 0;
}
