// The WAV writer's inputs: whatever samples a capture device delivers, any float bit pattern
// (NaN, infinities, values far outside -1..1), and the mix of two devices. Checks beyond memory
// errors: the file is exactly its header and two bytes per sample, the header's sizes agree
// with it, an in-range sample is written as its product truncated toward zero, and the mix
// of two in-range samples stays in range.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audio/audio.h"

namespace {

uint32_t le32(const std::string& s, std::size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<float> samples(size / sizeof(float));
  if (!samples.empty()) std::memcpy(samples.data(), data, samples.size() * sizeof(float));

  const std::string wav = audio::EncodeWAV(samples);
  if (wav.size() != 44 + 2 * samples.size() || wav.compare(0, 4, "RIFF") != 0 ||
      wav.compare(8, 8, "WAVEfmt ") != 0 || wav.compare(36, 4, "data") != 0 ||
      le32(wav, 4) != wav.size() - 8 || le32(wav, 40) != 2 * samples.size()) {
    std::abort();
  }
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const float s = samples[i];
    if (!(s >= -1.0f && s <= 1.0f)) continue;
    const auto want = static_cast<int16_t>(static_cast<int32_t>(s * 32767.0f));
    int16_t got;
    std::memcpy(&got, wav.data() + 44 + 2 * i, 2);  // little-endian like the file
    if (got != want) std::abort();
  }
  for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
    const float m = audio::MixSample(samples[i], samples[i + 1]);
    if (std::isfinite(samples[i]) && std::isfinite(samples[i + 1]) && !(m >= -1.0f && m <= 1.0f)) {
      std::abort();
    }
  }
  return 0;
}
