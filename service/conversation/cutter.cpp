#include "conversation/cutter.h"

#include <algorithm>

#include "audio/audio.h"

namespace conversation {
namespace {

audio::SegmenterTimings segmenterTimings(const CutterTimings& t) {
  audio::SegmenterTimings s;
  s.pauseSeconds = t.pauseSeconds;
  s.minSpeechSeconds = t.minSpeechSeconds;
  s.maxPieceSeconds = t.maxSeconds;
  s.minForcedSeconds = t.minForcedSeconds;
  s.forgetShortSpeech = true;
  return s;
}

}  // namespace

Cutter::Cutter(Events events, CutterTimings t)
    : events_(std::move(events)),
      t_(t),
      seg_(segmenterTimings(t)),
      preRoll_(static_cast<size_t>(t.preRollSeconds * audio::kSampleRate)) {}

void Cutter::Feed(const float* samples, size_t n) {
  audio_.insert(audio_.end(), samples, samples + n);
  fed_ += n;
  for (const audio::Segmenter::Piece& p : seg_.FeedPieces(samples, n)) {
    if (p.speechStart >= 0) {
      if (!announced_ && events_.speechStarted) {
        events_.speechStarted(fed_ - static_cast<size_t>(p.speechStart));
      }
      size_t from = std::max({p.start, base_, static_cast<size_t>(p.speechStart) > preRoll_
                                                  ? static_cast<size_t>(p.speechStart) - preRoll_
                                                  : size_t{0}});
      std::vector<float> u(audio_.begin() + static_cast<long>(from - base_),
                           audio_.begin() + static_cast<long>(p.end - base_));
      if (events_.utterance) events_.utterance(std::move(u));
    }
    announced_ = false;
    if (p.end > base_) {
      audio_.erase(audio_.begin(), audio_.begin() + static_cast<long>(p.end - base_));
      base_ = p.end;
    }
  }
  const long speech = seg_.CurrentSpeechStart();
  if (speech < 0 && announced_) {
    // A click or a cough: too short to be speech once the quiet after it is long enough.
    announced_ = false;
    if (events_.speechDropped) events_.speechDropped();
  }
  if (speech >= 0) {
    if (!announced_) {
      announced_ = true;
      if (events_.speechStarted) events_.speechStarted(fed_ - static_cast<size_t>(speech));
    }
  } else if (fed_ > base_ + preRoll_ * 2) {
    // Nothing said since the last cut: only the pre-roll's worth is worth keeping.
    const size_t keepFrom = fed_ - preRoll_;
    audio_.erase(audio_.begin(), audio_.begin() + static_cast<long>(keepFrom - base_));
    base_ = keepFrom;
  }
}

void Cutter::Flush() {
  const long speech = seg_.CurrentSpeechStart();
  if (speech < 0 || audio_.empty()) return;
  size_t from = std::max(base_, static_cast<size_t>(speech) > preRoll_
                                    ? static_cast<size_t>(speech) - preRoll_
                                    : size_t{0});
  std::vector<float> u(audio_.begin() + static_cast<long>(from - base_), audio_.end());
  audio_.clear();
  base_ = fed_;
  announced_ = false;
  if (events_.utterance) events_.utterance(std::move(u));
}

}  // namespace conversation
