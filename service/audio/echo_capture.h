#pragma once

#include <cstddef>
#include <memory>

#include "audio/echo_canceller.h"

// Where the capture meets echo cancellation: the canceller for a set of open streams, and what
// the user hears of it when a recording ends.
namespace audio::internal {

// A canceller for streams of `sources` devices (the microphone first, then system audio):
// none for one device; with two, one that cancels unless ECHO_CANCEL=off, and then one that
// only measures.
std::shared_ptr<EchoCanceller> EchoForStreams(size_t sources);

// A recording on those streams ended: the pages get the canceller's status, and, once per run,
// a microphone that mostly repeats the speakers while cancellation is off gets a notice.
void EchoRecordingEnded(const EchoCanceller& canceller);

}  // namespace audio::internal
