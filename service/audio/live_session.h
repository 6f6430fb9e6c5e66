#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "audio/sample_sink.h"
#include "base/error.h"

// What a recording shows while it runs: each source's input level a few times a second, one
// notice when a source stays silent, and, with live transcription on, each source's transcript
// so far. One Session per recording, fed by the recording's sample sinks as their observer, so
// it sees exactly the audio the question is made of.
//
// To the pages (types unknown to a page are ignored by it):
//   "audio_level"      metadata {source, device, rms_db, peak_db}, per source, every 200 ms
//   "audio_silence"    content: the notice naming the device; metadata {source, device}
//   "live_transcript"  content: the source's transcript so far; metadata {source, device}
namespace audio::live {

// Slot 0: the one device of a single-device recording, or the microphone; slot 1: system audio.
inline constexpr int kSlots = 2;

class Session {
 public:
  explicit Session(bool transcribe);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Names a slot's source before its first chunk: its label for the pages ("microphone",
  // "system_audio") and its device.
  void AddSource(int slot, const std::string& label, const std::string& device);
  // The capture thread's chunk of a slot; cheap, never waits for the network or a page.
  void Feed(int slot, const float* samples, size_t n);
  // The recording was stopped: no more levels or notices go out once this returns.
  void StopMeter();
  // The slot's sink has its last sample.
  void SourceFinished(int slot);
  // The slot's transcript, given the slot's whole recording; nullopt when the slot was not
  // transcribed live (live transcription off, or no such source).
  std::optional<base::Result<std::string>> Finish(int slot, const std::vector<float>& all);
  bool Transcribes(int slot) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Attaches a session to every new recording (through the recording hook of SampleSink).
void Install();
// The session of a finished recording, handed over once (nullptr when it has none).
std::shared_ptr<Session> ForRecording(const RecordingSinks& recording);
// The stop press: the sessions' meters stop before the pages hear that the recording ended.
void StopMeters();

// Both sources at once; the console lines of the one-after-the-other transcription.
SeparateTranscriptionResult TranscribeSeparate(Session& session, const std::vector<float>& mic,
                                               const std::vector<float>& sys);

}  // namespace audio::live
