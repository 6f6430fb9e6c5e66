#pragma once

#include <cstddef>

// The input level of one source while it records, and whether it has gone silent: a muted
// microphone or a loopback device that nothing plays into delivers digital zeros or a faint
// hiss, and the user should learn that before the question is over.
namespace audio {

// Below this (-60 dBFS) a block counts as silent.
inline constexpr float kSilentPeak = 0.001f;
inline constexpr double kSilenceNoticeSeconds = 3.0;

class LevelMeter {
 public:
  explicit LevelMeter(size_t sampleRate = 16000) : rate_(sampleRate) {}

  // Takes the next block; true exactly once per recording, when the source has been silent
  // for kSilenceNoticeSeconds without a break.
  bool Feed(const float* samples, size_t n);

  // Of the last block: RMS and peak in dBFS (-100 for digital zeros).
  double RmsDb() const { return rmsDb_; }
  double PeakDb() const { return peakDb_; }

 private:
  size_t rate_;
  double rmsDb_ = -100;
  double peakDb_ = -100;
  size_t silentSamples_ = 0;
  bool noticed_ = false;
};

// 20·log10(v), -100 for 0 and below.
double ToDb(double v);

}  // namespace audio
