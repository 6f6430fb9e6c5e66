#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/state.h"

namespace audio {

// One source's audio in one recording: everything its capture thread read from the device, in
// order, as 16-kHz mono float samples. This is the one place where recorded audio goes, so it is
// also where anything that wants the audio while the recording runs (a live transcriber, a
// level meter) attaches:
//
//   - `OnRecordingStarted` (below) announces each new recording with its sinks, on its capture
//     thread, once the devices are chosen and before any sample is read; attach observers
//     there. An observer added later gets only the blocks appended after it.
//   - An observer gets every block as it is appended (`offset` = samples before it), on the
//     capture thread, outside the sink's lock: it must be quick and must not block (copy the
//     samples and hand them to a thread of its own). Then, once, `finished` with the total
//     length, after the last sample, when the recording has ended (stop press, failing device,
//     or a device that could not be opened). The answer to the recording starts right after.
//   - `Samples()` / `Chunks()` copy what is there so far, from any thread.
//
// Blocks are whole periods (1600 samples) while the recording runs, except the first of a
// recording that started on streams already running and the last one: a stop takes the device's
// audio up to the moment of the press, not to the next period boundary. A recording stopped
// before it got its devices announces nothing and has no sinks.
class SampleSink {
 public:
  struct Observer {
    std::function<void(const float* samples, size_t count, size_t offset)> samples;
    std::function<void(size_t total)> finished;
  };

  // `source`: "microphone" or "system_audio" in a two-device recording, "" for the one device.
  SampleSink(std::string source, std::string device);

  const std::string& source() const { return source_; }
  const std::string& device() const { return device_; }

  void AddObserver(Observer observer);

  // Capture thread only.
  void Append(const float* samples, size_t count);
  void Finish();

  size_t Size() const;
  bool Finished() const;
  std::vector<float> Samples() const;
  // As chunks of up to one period each, in order.
  config::AudioBuffer Chunks() const;

 private:
  const std::string source_, device_;
  mutable std::mutex mu_;
  config::AudioBuffer chunks_;
  size_t size_ = 0;
  bool finished_ = false;
  std::vector<Observer> observers_;
};

// One recording: one sink per source. Single-device recordings have one sink, two-device ones
// have the microphone's and then the system audio's.
struct RecordingSinks {
  std::vector<std::shared_ptr<SampleSink>> sinks;
};

// Called with every new recording's sinks (see SampleSink). One hook: a later call replaces it.
void OnRecordingStarted(std::function<void(const RecordingSinks&)> hook);

}  // namespace audio
