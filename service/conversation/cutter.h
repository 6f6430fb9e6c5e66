#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "audio/segmenter.h"

// Cuts one source's endless audio into utterances: a stretch of speech from a little before
// its first word (the pre-roll, so the word is whole) to the middle of the pause that ended
// it, or to the quietest moment of a monologue that runs on without a pause. Quiet between
// utterances is let go as it passes: nothing that holds no speech is ever handed on, and the
// cutter keeps only the audio of the utterance being spoken.
namespace conversation {

struct CutterTimings {
  double pauseSeconds = 0.6;      // quiet after speech that ends an utterance
  double minSpeechSeconds = 0.2;  // shorter sounds followed by that quiet are noise
  double maxSeconds = 30.0;       // a monologue is cut by then...
  double minForcedSeconds = 8.0;  // ...at its quietest moment after this
  double preRollSeconds = 0.3;
};

class Cutter {
 public:
  struct Events {
    // Speech began `samplesAgo` samples before the end of what was fed.
    std::function<void(size_t samplesAgo)> speechStarted;
    // What began as speech was too short to be any (a click): no utterance follows.
    std::function<void()> speechDropped;
    // An utterance ended; its samples, pre-roll included.
    std::function<void(std::vector<float> samples)> utterance;
  };

  Cutter(Events events, CutterTimings t = {});
  void Feed(const float* samples, size_t n);
  // Hands on the utterance being spoken, if any (listening stops).
  void Flush();
  // Samples held (for the memory bound).
  size_t Held() const { return audio_.size(); }

 private:
  Events events_;
  CutterTimings t_;
  audio::Segmenter seg_;
  std::vector<float> audio_;  // the stream from base_ on
  size_t base_ = 0;
  size_t fed_ = 0;
  bool announced_ = false;
  size_t preRoll_;
};

}  // namespace conversation
