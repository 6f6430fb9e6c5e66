#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "audio/echo_canceller.h"

// Echo cancellation for capture that runs all call long: the microphone passes through a
// canceller whose reference is the system audio, as in a push-to-talk recording. Here the two
// streams are read on threads of their own and either may be lost and opened again, so:
//   - the canceller is fed under a mutex of ours (it expects one feeding thread);
//   - it is started afresh from the first blocks both streams deliver after either (re)opens,
//     since a reopened stream counts its positions from a new start;
//   - while one stream is closed the microphone passes unchanged, after what the canceller
//     still held of it, so it never waits for a reference that does not come;
//   - streams that drift apart by more than any delay the canceller can follow (one stalled
//     while the other runs) start a fresh canceller too, which also bounds what it buffers.
// Cleaned microphone samples are handed on only on the microphone's own thread, in order.
namespace audio::internal {

class ListenEcho {
 public:
  // `make` gives the canceller for a fresh start; `publish` shows a canceller's status (called
  // on a reader thread, never under our lock).
  ListenEcho(std::function<std::shared_ptr<EchoCanceller>()> make,
             std::function<void(const EchoCanceller&)> publish);

  using Clock = std::chrono::steady_clock;

  // A block of the microphone, read at `read`: appends to `out` what is ready to hand on.
  void Microphone(const float* samples, size_t n, Clock::time_point read,
                  std::vector<float>& out);
  // A block of the system audio (handed on by the caller as it is).
  void Reference(const float* samples, size_t n, Clock::time_point read);
  // A stream closed (lost). For the microphone, `out` gets what the canceller still held.
  void Closed(int slot, std::vector<float>& out);
  // The capture stops: the status of the canceller in use is shown a last time.
  void Finish();

  // How far apart the streams may run before the canceller starts afresh.
  static constexpr double kMaxApartSeconds = 4.0;
  // How often the microphone's thread looks whether the status is worth showing again.
  static constexpr double kStatusEverySeconds = 5.0;

 private:
  // Under mu_: the canceller in use stops being fed; the microphone's thread flushes it.
  void retireLocked();
  void startLocked(Clock::time_point at);
  void apartLocked();
  // Shows the status when it says something new (a measure moved enough to be worth it).
  void publishIfChanged(const EchoCanceller& c, bool force);

  const std::function<std::shared_ptr<EchoCanceller>()> make_;
  const std::function<void(const EchoCanceller&)> publish_;

  std::mutex mu_;
  // A canceller and the microphone samples it holds, which its output matches one for one.
  struct Fed {
    std::shared_ptr<EchoCanceller> canceller;
    std::deque<float> in;
    explicit operator bool() const { return static_cast<bool>(canceller); }
  };
  // Whatever the canceller leaves of the speakers (some 20 to 40 dB down) is still loud enough
  // to open a line of its own while the user is quiet. Where the output holds far less than the
  // microphone did (the canceller found the speakers there and hardly anything else), it is
  // turned down further; the user's own voice keeps the two close and passes untouched.
  void suppressResidue(Fed& fed, std::vector<float>& out, size_t from);
  void push(Fed& fed, const float* samples, size_t n, std::vector<float>& out);
  void flush(Fed& fed, std::vector<float>& out);

  Fed echo_;     // fed now; empty while a stream is closed
  Fed retired_;  // to be flushed into the microphone
  float gain_ = 1;  // of the residue suppression, carried from frame to frame
  bool live_[2] = {false, false};           // each stream delivered since the fresh start
  // A fresh canceller starts on a microphone block; the system audio's first block after it
  // is read later than that, so silence for the time between goes in front of it: both
  // streams' positions then count from the same moment, within what the delay estimate follows.
  Clock::time_point startedAt_;
  bool referenceStarted_ = false;
  size_t fed_[2] = {0, 0};                  // samples fed to echo_, per stream

  // The microphone's thread only.
  size_t sinceStatus_ = 0;
  std::optional<EchoStatus> shown_;  // last shown
};

}  // namespace audio::internal
