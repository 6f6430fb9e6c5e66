#include "audio/segmenter.h"

#include <algorithm>
#include <cmath>

namespace audio {
namespace {

// Quiet is relative to how loud the speaker is (a room or a call has its own noise floor),
// within fixed bounds: never above -26 dBFS, where soft speech begins, and never below
// -40 dBFS, so a quiet room counts as quiet however soft the voice.
constexpr float kQuietFloor = 0.01f;
constexpr float kQuietCeiling = 0.05f;
constexpr float kQuietRatio = 0.1f;  // 20 dB below the loudest recent frame
// The loudness reference falls by half in about 14 s of frames, so one shout does not make
// the next minute's speech "quiet".
constexpr float kLoudDecayPerFrame = 0.999f;

size_t framesOf(double seconds, double frameSeconds) {
  return static_cast<size_t>(std::lround(seconds / frameSeconds));
}

}  // namespace

Segmenter::Segmenter(SegmenterTimings t)
    : t_(t), frame_(std::max<size_t>(1, static_cast<size_t>(std::lround(t.sampleRate *
                                                                       t.frameSeconds)))) {}

float Segmenter::QuietThreshold() const {
  return std::clamp(loud_ * kQuietRatio, kQuietFloor, kQuietCeiling);
}

std::vector<size_t> Segmenter::Feed(const float* samples, size_t n) {
  std::vector<size_t> cuts;
  for (const Piece& p : FeedPieces(samples, n)) cuts.push_back(p.end);
  return cuts;
}

std::vector<Segmenter::Piece> Segmenter::FeedPieces(const float* samples, size_t n) {
  std::vector<Piece> pieces;
  for (size_t i = 0; i < n; i++) {
    sumSquares_ += static_cast<double>(samples[i]) * samples[i];
    if (++inFrame_ == frame_) endFrame(pieces);
  }
  return pieces;
}

long Segmenter::CurrentSpeechStart() const {
  if (firstSpeechFrame_ < 0) return -1;
  return static_cast<long>(pieceStart_ + static_cast<size_t>(firstSpeechFrame_) * frame_);
}

void Segmenter::startPiece(size_t at) {
  // The frames after the cut stay with the new piece: they are quiet, so they only extend its
  // quiet run and carry no speech.
  size_t cutFrame = (at - pieceStart_) / frame_;
  std::vector<float> rest(frameRms_.begin() + static_cast<long>(cutFrame), frameRms_.end());
  frameRms_ = std::move(rest);
  pieceStart_ = at;
  firstSpeechFrame_ = -1;
  float quiet = QuietThreshold();
  quietRun_ = 0;
  for (size_t i = 0; i < frameRms_.size(); i++) {
    bool q = frameRms_[i] < quiet;
    quietRun_ = q ? quietRun_ + 1 : 0;
    if (!q && firstSpeechFrame_ < 0) firstSpeechFrame_ = static_cast<long>(i);
  }
}

void Segmenter::endFrame(std::vector<Piece>& cuts) {
  float rms = static_cast<float>(std::sqrt(sumSquares_ / static_cast<double>(frame_)));
  consumed_ += frame_;
  sumSquares_ = 0;
  inFrame_ = 0;
  loud_ = std::max(rms, loud_ * kLoudDecayPerFrame);
  frameRms_.push_back(rms);
  const size_t index = frameRms_.size() - 1;
  const bool quiet = rms < QuietThreshold();
  if (quiet) {
    quietRun_++;
  } else {
    quietRun_ = 0;
    if (firstSpeechFrame_ < 0) firstSpeechFrame_ = static_cast<long>(index);
  }

  // A pause after enough speech: cut in its middle.
  const size_t pause = framesOf(t_.pauseSeconds, t_.frameSeconds);
  if (quiet && quietRun_ >= pause && firstSpeechFrame_ >= 0) {
    size_t quietStart = index + 1 - quietRun_;
    size_t speech = quietStart - static_cast<size_t>(firstSpeechFrame_);
    if (speech >= framesOf(t_.minSpeechSeconds, t_.frameSeconds)) {
      size_t at = pieceStart_ + (quietStart + quietRun_ / 2) * frame_;
      cuts.push_back({pieceStart_, at, CurrentSpeechStart()});
      startPiece(at);
      return;
    }
    if (t_.forgetShortSpeech) firstSpeechFrame_ = -1;
  }

  // No pause in a long piece: the quietest short window after its first seconds.
  if (frameRms_.size() >= framesOf(t_.maxPieceSeconds, t_.frameSeconds)) {
    const size_t w = std::max<size_t>(1, framesOf(t_.quietWindowSeconds, t_.frameSeconds));
    const size_t from = framesOf(t_.minForcedSeconds, t_.frameSeconds);
    size_t best = from;
    double bestEnergy = -1;
    for (size_t s = from; s + w <= frameRms_.size(); s++) {
      double e = 0;
      for (size_t k = s; k < s + w; k++) e += static_cast<double>(frameRms_[k]) * frameRms_[k];
      // The later of equally quiet windows: the piece then holds as much as it may.
      if (bestEnergy < 0 || e <= bestEnergy) {
        bestEnergy = e;
        best = s;
      }
    }
    size_t at = pieceStart_ + (best + w / 2) * frame_;
    long speech = CurrentSpeechStart();
    cuts.push_back({pieceStart_, at, speech >= 0 && static_cast<size_t>(speech) < at ? speech : -1});
    startPiece(at);
  }
}

}  // namespace audio
