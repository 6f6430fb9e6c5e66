#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/state.h"
#include "protocol/message.h"

// Audio input through PortAudio: the device catalogue and the two recording roles
// (microphone, system audio), recording from one or two devices, WAV and transcription, and
// the voice question pipeline.
namespace audio {

inline constexpr int kSampleRate = 16000;
inline constexpr int kChunkSamples = 1600;  // 100 ms

// One input device as the page receives it.
struct DeviceInfo {
  int Index = 0;  // position among the input devices, from 0
  std::string Name;
  int MaxInputChannels = 0;
  bool IsDefault = false;
};

struct AudioDevicesResponse {
  std::vector<DeviceInfo> MicrophoneDevices;
  std::vector<DeviceInfo> SystemAudioDevices;  // the same list: any input may serve either role
  int CurrentMicrophoneIndex = -1;
  int CurrentSystemAudioIndex = -1;

  protocol::Json ToJson() const;
};

// ---- Library lifetime and devices ----

// Initialises PortAudio and reads its device list once (a device plugged in later is seen
// after a restart). The probing chatter of absent sound systems is kept off the console.
base::Error Initialize();
// Stops a recording that is still running, closes the two-device streams, ends PortAudio.
void Terminate();

base::Result<std::vector<DeviceInfo>> GetAudioDevices();
base::Result<AudioDevicesResponse> GetAudioDevicesForUI();
base::Error SetAudioDevice(int64_t index);
base::Error SetMicrophoneDevice(int64_t index);
base::Error SetSystemAudioDevice(int64_t index);
bool IsBlackHoleAvailable();
base::Error AutoSelectDevices();

// Names of the three selections; empty when nothing was chosen.
std::string SelectedDeviceName();
std::string SelectedMicrophoneName();
std::string SelectedSystemAudioName();

// ---- Recording ----

// First press: starts a recording on a capture thread of its own. `prompt` answers the recording
// if a failing device ends it before the second press (empty: the general prompt).
void StartCapture(const std::string& prompt = "");
// Second press: ends the recording and answers it with `prompt` on a task of its own.
void StopCapture(const std::string& prompt);

// (microphone + system) × 0.5, limited to -1..1.
float MixSample(float microphone, float system);

// ---- WAV and transcription ----

// The 44-byte header and 16-bit samples (each sample × 32767, truncated toward zero).
std::string EncodeWAV(const std::vector<float>& samples);
// Writes EncodeWAV's bytes to `path`, creating or truncating it.
base::Error SaveAudioToWAV(const std::vector<float>& samples, const std::string& path);

base::Result<std::string> TranscribeAudio(const std::vector<float>& samples);
// The same with the text that came before this audio as the upload's context prompt.
base::Result<std::string> TranscribeAudio(const std::vector<float>& samples,
                                          const std::string& prompt);

struct SeparateTranscriptionResult {
  std::string MicrophoneText;
  std::string SystemAudioText;
  double MicrophoneDuration = 0;
  double SystemAudioDuration = 0;
};
// Both sources at the same time; the console lines come in order, the microphone's first. A
// failed source stays empty.
SeparateTranscriptionResult TranscribeSeparateAudio(const config::AudioBuffer& microphone,
                                                    const config::AudioBuffer& system);

// The text itself, or empty text when it is only a filler phrase or shorter than 3 bytes.
std::string filterMeaninglessText(const std::string& text);

// The local-transcription error: this build has no local engine.
const base::Error& ErrLocalTranscription();

}  // namespace audio
