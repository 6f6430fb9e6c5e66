#pragma once

#include <cstddef>
#include <deque>
#include <optional>

// How late the speakers' sound reaches the microphone, from the two streams as recorded. An echo
// canceller removes almost nothing when its reference is off by a few milliseconds, and the
// delay is not known in advance: it is the sound server's and the room's, plus the offset
// between the two streams' starts. The loudness envelopes of the two streams are
// cross-correlated over the last seconds; the envelope, unlike the waveform, survives the
// resampling and the room on the way. The estimate is renewed as audio comes, so a delay that
// changes is followed.
namespace audio {

struct DelayEstimatorOptions {
  size_t sampleRate = 16000;
  double frameMs = 2;         // one envelope value per this much audio
  // The envelope less its average over about this long: the syllables' slow swell is alike in
  // any two talkers, the quick changes within them are the talker's own.
  double detrendMs = 10;
  double minDelayMs = -100;   // the microphone's stream may have started after the reference's
  double maxDelayMs = 400;
  double windowSeconds = 2.0;  // the stretch correlated; shorter follows a change sooner
  double updateMs = 100;
  // The reference must have varied this long in the window (speech, not silence or a hum).
  double minActiveSeconds = 0.5;
  // A peak below this is no evidence of an echo: two unrelated talkers' envelopes reach 0.6
  // at some lag, a microphone that hears the speakers alone 0.95 and more. A new delay is
  // taken only on such clear evidence: one taken from the user's voice beside the speakers'
  // would misalign the canceller until the next.
  double minCorrelation = 0.8;
  // While the user talks over the speakers the envelopes match less; a weaker peak still
  // confirms the current estimate when it lies this close to it.
  double confirmCorrelation = 0.5;
  double sameDelayMs = 8;
};

struct DelayEstimate {
  double delayMs = 0;      // the microphone hears the reference this much later
  double correlation = 0;  // of the envelopes at that delay, 0..1
};

class DelayEstimator {
 public:
  explicit DelayEstimator(DelayEstimatorOptions o = {});

  // The next samples of both streams, position by position (microphone[i] and reference[i]
  // were recorded at the same stream position).
  void Feed(const float* microphone, const float* reference, size_t n);

  // The latest confident estimate; nullopt until there has been one. Kept through silence in
  // the reference, which says nothing about the delay.
  std::optional<DelayEstimate> Estimate() const { return estimate_; }
  // The correlation of the last attempt, whether or not it was confident (0 when the
  // reference was too quiet to try).
  double LastCorrelation() const { return lastCorrelation_; }

 private:
  void update();

  DelayEstimatorOptions o_;
  size_t frame_, maxLag_, window_, updateFrames_;
  long lagOffset_;  // frames of negative delay searched
  double micSum_ = 0, refSum_ = 0;
  double micAvg_ = 0, refAvg_ = 0, detrend_ = 0;
  size_t inFrame_ = 0, sinceUpdate_ = 0;
  std::deque<float> mic_, ref_;  // envelopes, oldest first
  std::deque<float> refLevel_;   // the reference's RMS per frame
  std::optional<DelayEstimate> estimate_;
  double lastCorrelation_ = 0;
};

}  // namespace audio
