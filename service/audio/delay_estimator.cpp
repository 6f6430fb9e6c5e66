#include "audio/delay_estimator.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace audio {
namespace {

// Below this RMS (-50 dBFS) a frame of the reference is taken for silence.
constexpr float kActiveRms = 0.003f;

}  // namespace

DelayEstimator::DelayEstimator(DelayEstimatorOptions o) : o_(o) {
  frame_ = std::max<size_t>(1, static_cast<size_t>(o_.sampleRate * o_.frameMs / 1000));
  const double frameMs = 1000.0 * frame_ / o_.sampleRate;
  lagOffset_ = static_cast<long>(std::ceil(std::max(0.0, -o_.minDelayMs) / frameMs));
  maxLag_ = static_cast<size_t>(std::ceil(std::max(0.0, o_.maxDelayMs) / frameMs));
  window_ = static_cast<size_t>(o_.windowSeconds * 1000 / frameMs);
  updateFrames_ = std::max<size_t>(1, static_cast<size_t>(o_.updateMs / frameMs));
  detrend_ = o_.detrendMs > 0 ? std::min(1.0, frameMs / o_.detrendMs) : 0;
}

void DelayEstimator::Feed(const float* microphone, const float* reference, size_t n) {
  const size_t keep = window_ + maxLag_ + static_cast<size_t>(lagOffset_);
  for (size_t i = 0; i < n; i++) {
    micSum_ += double(microphone[i]) * microphone[i];
    refSum_ += double(reference[i]) * reference[i];
    if (++inFrame_ < frame_) continue;
    const double m = std::sqrt(micSum_ / frame_), r = std::sqrt(refSum_ / frame_);
    mic_.push_back(static_cast<float>(m - micAvg_));
    ref_.push_back(static_cast<float>(r - refAvg_));
    refLevel_.push_back(static_cast<float>(r));
    micAvg_ += detrend_ * (m - micAvg_);
    refAvg_ += detrend_ * (r - refAvg_);
    micSum_ = refSum_ = 0;
    inFrame_ = 0;
    while (mic_.size() > keep) {
      mic_.pop_front();
      ref_.pop_front();
      refLevel_.pop_front();
    }
    if (++sinceUpdate_ >= updateFrames_) {
      sinceUpdate_ = 0;
      update();
    }
  }
}

void DelayEstimator::update() {
  const size_t size = mic_.size();
  // A first estimate from a quarter of the window (half a second): until it comes, the echo of
  // a long path lies outside the canceller's filter. The bar for a new delay keeps chance
  // matches of two talkers out even over so short a stretch.
  if (size < window_ / 4) return;
  const double frameMs = 1000.0 * frame_ / o_.sampleRate;
  // The reference frames any lag can reach must hold enough speech.
  const size_t from = size > window_ ? size - window_ : 0;
  size_t active = 0;
  for (size_t i = from >= maxLag_ ? from - maxLag_ : 0; i < size; i++) {
    if (refLevel_[i] > kActiveRms) active++;
  }
  if (active * frameMs < o_.minActiveSeconds * 1000) {
    lastCorrelation_ = 0;
    return;
  }
  const long first = -lagOffset_, last = static_cast<long>(maxLag_);
  std::vector<double> corr(static_cast<size_t>(last - first + 1), -1);
  for (long d = first; d <= last; d++) {
    double sm = 0, sr = 0, smm = 0, srr = 0, smr = 0;
    size_t count = 0;
    for (size_t i = from; i < size; i++) {
      long j = static_cast<long>(i) - d;
      if (j < 0 || j >= static_cast<long>(size)) continue;
      const double m = mic_[i], r = ref_[static_cast<size_t>(j)];
      sm += m;
      sr += r;
      smm += m * m;
      srr += r * r;
      smr += m * r;
      count++;
    }
    if (count < window_ / 4) continue;
    const double vm = smm - sm * sm / count, vr = srr - sr * sr / count;
    if (vm <= 1e-12 || vr <= 1e-12) continue;
    corr[static_cast<size_t>(d - first)] = (smr - sm * sr / count) / std::sqrt(vm * vr);
  }
  size_t best = 0;
  for (size_t k = 1; k < corr.size(); k++) {
    if (corr[k] > corr[best]) best = k;
  }
  lastCorrelation_ = std::max(0.0, corr[best]);
  if (corr[best] < o_.confirmCorrelation) return;
  // Between two frames: the peak of the parabola through the best lag and its neighbours.
  double frac = 0;
  if (best > 0 && best + 1 < corr.size() && corr[best - 1] > -1 && corr[best + 1] > -1) {
    const double a = corr[best - 1], b = corr[best], c = corr[best + 1];
    const double den = a - 2 * b + c;
    if (den < 0) frac = std::clamp(0.5 * (a - c) / den, -0.5, 0.5);
  }
  DelayEstimate e;
  e.delayMs = (static_cast<double>(first) + static_cast<double>(best) + frac) * frameMs;
  e.correlation = corr[best];
  const bool same = estimate_ && std::abs(e.delayMs - estimate_->delayMs) <= o_.sameDelayMs;
  if (e.correlation < o_.minCorrelation && !same) return;
  estimate_ = e;
}

}  // namespace audio
