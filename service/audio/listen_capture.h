#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

// Capture that runs until it is told to stop, one input at a time of its own: the listening
// mode keeps the microphone and the system audio open for a whole call. Each input is read on
// a thread of its own, so one that fails or hangs never holds the other up. An input that
// fails (a read error, or a stream that delivers nothing for longer than its latency and a
// margin, as when the sound server is gone) is reported lost, closed, and opened again every
// second until it delivers again; then it is reported back.
namespace audio {

// Slot 0: the microphone; slot 1: the system audio.
inline constexpr int kMicrophoneSlot = 0;
inline constexpr int kSystemAudioSlot = 1;

struct ContinuousCallbacks {
  // Whole periods of an input, in order, on its reader thread. Must be quick.
  std::function<void(int slot, const float* samples, size_t n)> samples;
  // The input failed (or could not be opened); `why` says how. Once per loss.
  std::function<void(int slot, const std::string& device, const std::string& why)> lost;
  // A lost input delivers again.
  std::function<void(int slot, const std::string& device)> back;
};

class ContinuousCapture {
 public:
  // Starts reading the selected microphone and system-audio devices, whichever are chosen.
  // Null, with the reason in `why`, when neither is.
  static std::unique_ptr<ContinuousCapture> Start(ContinuousCallbacks callbacks,
                                                  std::string* why);
  // Stops the readers and waits for them to release their streams.
  ~ContinuousCapture();
  ContinuousCapture(const ContinuousCapture&) = delete;
  ContinuousCapture& operator=(const ContinuousCapture&) = delete;

  // The device read in a slot, empty when the slot has none.
  std::string Device(int slot) const;

  struct Impl;

 private:
  explicit ContinuousCapture(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// A stream that delivers nothing for its latency and this long has failed.
extern std::chrono::milliseconds kContinuousStallMargin;

}  // namespace audio
