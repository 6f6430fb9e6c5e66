#pragma once

#include <cstddef>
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

  // A block of the microphone: appends to `out` what is ready to hand on.
  void Microphone(const float* samples, size_t n, std::vector<float>& out);
  // A block of the system audio (handed on by the caller as it is).
  void Reference(const float* samples, size_t n);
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
  void startLocked();
  void apartLocked();
  // Shows the status when it says something new (a measure moved enough to be worth it).
  void publishIfChanged(const EchoCanceller& c, bool force);

  const std::function<std::shared_ptr<EchoCanceller>()> make_;
  const std::function<void(const EchoCanceller&)> publish_;

  std::mutex mu_;
  std::shared_ptr<EchoCanceller> echo_;     // fed now; null while a stream is closed
  std::shared_ptr<EchoCanceller> retired_;  // to be flushed into the microphone
  bool live_[2] = {false, false};           // each stream delivered since the fresh start
  size_t fed_[2] = {0, 0};                  // samples fed to echo_, per stream

  // The microphone's thread only.
  size_t sinceStatus_ = 0;
  std::optional<EchoStatus> shown_;  // last shown
};

}  // namespace audio::internal
