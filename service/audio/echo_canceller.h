#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/delay_estimator.h"

// The microphone cleaned of what the speakers played. On a laptop without headphones the
// microphone hears the other side of the call a few milliseconds late and a few decibels down;
// we record the speakers ourselves (the system-audio device), so that recording is the
// canceller's reference. The reference is aligned to the microphone by DelayEstimator before
// the canceller sees it: a reference that is off by a few milliseconds removes almost nothing.
//
// Fed by the capture thread with both streams as they are read, in stream order from the
// streams' start; the two may arrive in blocks of any size and in either order. Cleaned
// microphone samples come out in order, a little later than they went in (until the
// reference for them has been read).
namespace audio {

// ECHO_CANCEL: on with both sources ("auto", the default, and "on"), or "off".
enum class EchoMode { Auto, On, Off };
// Unknown values are taken for "auto"; `known` tells the caller to warn.
EchoMode ParseEchoMode(const std::string& text, bool* known = nullptr);

struct EchoStatus {
  bool cancelling = false;            // false: measured only (ECHO_CANCEL=off)
  std::optional<double> delayMs;      // speaker-to-microphone, once measured
  std::optional<double> removedDb;    // the echo's energy before vs after, once measured
  bool microphoneRepeatsSpeakers = false;  // much of the microphone is the speakers' sound
};

// How the cancellers are set up; the defaults are what the service uses. bench/echo_bench tries
// the others on rig recordings.
//
// Two libraries, each good at half of the job. WebRTC's canceller learns a room within a fraction
// of a second, but its suppressor takes the user's voice along with the echo when both talk at
// similar levels. speexdsp's is a linear filter alone: it keeps the user whole while both talk,
// but needs a few seconds to learn the room, and cannot follow device clocks that drift apart
// quickly. Both run all along: WebRTC's is heard while speexdsp's learns, speexdsp's takes over
// once it removes enough on its own where the speakers sound alone, and hands back when it no
// longer does.
struct EchoTuning {
  enum class Library { WebRtc, Speex, Both };
  Library library = Library::Both;
  // WebRTC's.
  enum class Suppression { Low, Moderate, High };
  Suppression suppression = Suppression::Low;
  bool extendedFilter = false;  // a filter of some 128 ms instead of 48 ms
  bool delayAgnostic = false;   // the library's own delay estimate on top of ours
  int leadMs = 20;              // how early the reference is handed over (and the delay told)
  // speexdsp's.
  int tailMs = 96;              // its filter's span
  double takeOverDb = 8;        // what its filter must remove, while the speakers sound alone, to take over
  // Frames of speexdsp's output that keep less than this share of the microphone (dB) hold only
  // what it left of the echo, and go 20 dB further down; the user's voice keeps the output near
  // the microphone's level and passes. 0: off.
  double residueDb = -6;
};

class EchoCanceller {
 public:
  // `cancel` false: the microphone passes unchanged and only the delay and the echo are
  // measured (for the notice that cancellation would help).
  explicit EchoCanceller(bool cancel, size_t sampleRate = 16000, EchoTuning tuning = {});
  ~EchoCanceller();
  EchoCanceller(const EchoCanceller&) = delete;
  EchoCanceller& operator=(const EchoCanceller&) = delete;

  void PushReference(const float* samples, size_t n);
  // Appends to `out` the cleaned samples that are ready.
  void PushMicrophone(const float* samples, size_t n, std::vector<float>& out);
  // Appends everything still held, cleaned with what reference there is (a recording ends).
  void Flush(std::vector<float>& out);

  // From any thread.
  EchoStatus Status() const;

  struct Engine;

 private:
  void process(bool flush, std::vector<float>& out);
  void processFrame(long refAt, long speexRefAt, std::vector<float>& out, size_t take);
  void fillReference(long from, std::vector<float>& frame) const;
  void startWebRtc();
  void realign(double estimateMs);

  const bool cancel_;
  const size_t rate_, frame_;
  const EchoTuning tuning_;
  const double residueRatio_;  // tuning_.residueDb as an energy ratio
  const int leadMs_;
  std::unique_ptr<Engine> engine_;
  DelayEstimator estimator_;

  std::vector<float> ref_;  // reference from position refStart_
  size_t refStart_ = 0, refEnd_ = 0;
  std::vector<float> mic_;  // microphone waiting for its reference, from position micStart_
  size_t micStart_ = 0;
  std::optional<long> shift_;  // the delay the reference is shifted by, in samples
  long speexShift_ = 0;        // the same for speexdsp, whose filter spans more
  std::vector<float> refFrame_, speexRefFrame_, micFrame_, outFrame_, speexOut_;
  std::vector<float> reverseOut_;  // WebRTC's processed reference, unused but written each frame
  // speexdsp's own removal while the speakers sound alone, and whether it is heard.
  double speexIn_ = 0, speexLeft_ = 0, speexHeardLeft_ = 0;
  size_t speexFrames_ = 0;
  bool speexHeard_ = false;
  float fade_ = 0, residueGain_ = 1;
  std::vector<double> refHistory_ = std::vector<double>(6, 0.0);  // the reference's last energies
  double coupling_ = 0;  // the microphone's energy over the speakers' where they sound alone

  // Energies of the microphone and the output while the speakers sound, for removedDb.
  double echoIn_ = 0, echoOut_ = 0;
  size_t echoFrames_ = 0;
  size_t repeatFrames_ = 0;

  mutable std::mutex mu_;
  EchoStatus status_;
};

// The canceller of the streams recorded last, for the status (kept after they close); nullopt
// when there has been none.
void PublishEchoCanceller(const std::shared_ptr<EchoCanceller>& c);
std::optional<EchoStatus> LastEchoStatus();

}  // namespace audio
