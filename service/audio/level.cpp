#include "audio/level.h"

#include <algorithm>
#include <cmath>

namespace audio {

double ToDb(double v) { return v > 1e-5 ? 20.0 * std::log10(v) : -100.0; }

bool LevelMeter::Feed(const float* samples, size_t n) {
  if (n == 0) return false;
  double sum = 0;
  float peak = 0;
  for (size_t i = 0; i < n; i++) {
    sum += static_cast<double>(samples[i]) * samples[i];
    peak = std::max(peak, std::fabs(samples[i]));
  }
  rmsDb_ = ToDb(std::sqrt(sum / static_cast<double>(n)));
  peakDb_ = ToDb(peak);
  if (peak >= kSilentPeak) {
    silentSamples_ = 0;
    return false;
  }
  silentSamples_ += n;
  if (noticed_ || silentSamples_ < static_cast<size_t>(kSilenceNoticeSeconds * rate_)) return false;
  noticed_ = true;
  return true;
}

}  // namespace audio
