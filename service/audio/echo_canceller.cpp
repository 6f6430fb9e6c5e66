#include "audio/echo_canceller.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/text.h"

namespace audio {
namespace {

// WebRTC's canceller looks for the echo from the delay it is told on, over its filter's length;
// handed a reference exactly aligned it keeps much of the echo, handed one 20 ms early (and
// told so, EchoTuning::leadMs) it removes it in a fifth of a second (bench/echo_compare.cpp).
// How far the measured delay may move before the reference is shifted to follow it.
constexpr double kRealignMs = 8;
// A microphone held this long for want of reference goes on with silence as reference: the
// system-audio stream is late or failing, and the user's words must not wait for it.
constexpr double kMaxHoldSeconds = 0.5;
// Reference frames quieter than this (-50 dBFS) play nothing that could echo.
constexpr double kActiveEnergy = 0.003 * 0.003;
// The measured removal forgets with a time constant of about five seconds of speakers' sound.
constexpr double kRemovalDecay = 0.998;
// The microphone repeats the speakers when their envelopes match this well for a second.
constexpr double kRepeatCorrelation = 0.65;
constexpr size_t kRepeatSeconds = 1;

double energy(const float* x, size_t n) {
  double e = 0;
  for (size_t i = 0; i < n; i++) e += double(x[i]) * x[i];
  return e / std::max<size_t>(n, 1);
}

// Kept after its streams close: the status reports the last recording's figures until the next.
// Never destroyed: detached capture threads may publish while the process exits.
std::mutex& g_lastMu = *new std::mutex;
std::shared_ptr<EchoCanceller>& g_last = *new std::shared_ptr<EchoCanceller>;

}  // namespace

struct EchoCanceller::Engine {
  std::unique_ptr<webrtc::AudioProcessing> apm;
  webrtc::StreamConfig stream;
};

EchoMode ParseEchoMode(const std::string& text, bool* known) {
  std::string v(base::TrimSpace(text));
  for (char& ch : v) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (known) *known = true;
  if (v.empty() || v == "auto") return EchoMode::Auto;
  if (v == "on" || v == "true" || v == "1") return EchoMode::On;
  if (v == "off" || v == "false" || v == "0") return EchoMode::Off;
  if (known) *known = false;
  return EchoMode::Auto;
}

EchoCanceller::EchoCanceller(bool cancel, size_t sampleRate, EchoTuning tuning)
    : cancel_(cancel),
      rate_(sampleRate),
      frame_(sampleRate / 100),
      leadMs_(tuning.leadMs),
      estimator_(DelayEstimatorOptions{.sampleRate = sampleRate}) {
  refFrame_.resize(frame_);
  micFrame_.resize(frame_);
  outFrame_.resize(frame_);
  status_.cancelling = cancel_;
  if (!cancel_) return;
  webrtc::Config cfg;
  cfg.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(tuning.extendedFilter));
  cfg.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(tuning.delayAgnostic));
  engine_ = std::make_unique<Engine>();
  engine_->apm.reset(webrtc::AudioProcessing::Create(cfg));
  engine_->stream = webrtc::StreamConfig(static_cast<int>(rate_), 1);
  auto* ec = engine_->apm->echo_cancellation();
  ec->enable_drift_compensation(false);
  // Low suppression keeps the user's words when both speak at once; the linear filter, fed a
  // well-aligned reference, does most of the removal anyway.
  using S = EchoTuning::Suppression;
  ec->set_suppression_level(tuning.suppression == S::High       ? webrtc::EchoCancellation::kHighSuppression
                            : tuning.suppression == S::Moderate ? webrtc::EchoCancellation::kModerateSuppression
                                                                : webrtc::EchoCancellation::kLowSuppression);
  ec->enable_metrics(true);
  ec->Enable(true);
}

EchoCanceller::~EchoCanceller() = default;

void EchoCanceller::PushReference(const float* samples, size_t n) {
  ref_.insert(ref_.end(), samples, samples + n);
  refEnd_ += n;
}

void EchoCanceller::PushMicrophone(const float* samples, size_t n, std::vector<float>& out) {
  mic_.insert(mic_.end(), samples, samples + n);
  process(false, out);
}

void EchoCanceller::Flush(std::vector<float>& out) { process(true, out); }

void EchoCanceller::process(bool flush, std::vector<float>& out) {
  const long lead = static_cast<long>(static_cast<size_t>(leadMs_) * rate_ / 1000);
  size_t done = 0;  // samples of mic_ handled
  while (mic_.size() - done >= frame_ || (flush && mic_.size() > done)) {
    const size_t at = micStart_ + done;
    // The canceller is told that the speakers reach the microphone leadMs_ late, so it gets
    // the reference that the microphone hears leadMs_ from now. Until the delay is measured
    // it is taken to be that lead.
    // The estimate wanders by a fraction of a millisecond as the two devices' clocks drift,
    // and each shift of the reference makes the library's filter converge anew (a burst of
    // echo). Its filter spans the lead on either side, so the shift moves only when the
    // estimate leaves that by more than kRealignMs.
    if (auto e = estimator_.Estimate()) {
      const long est = std::lround(e->delayMs * static_cast<double>(rate_) / 1000);
      const long tolerance = static_cast<long>(kRealignMs * rate_ / 1000);
      if (!shift_ || std::abs(est - *shift_) > tolerance) shift_ = est;
    }
    const long delay = shift_.value_or(lead);
    const long refAt = static_cast<long>(at) + lead - delay;
    const long need = std::max(static_cast<long>(at), refAt) + static_cast<long>(frame_);
    const bool held = mic_.size() - done > static_cast<size_t>(kMaxHoldSeconds * rate_);
    if (need > static_cast<long>(refEnd_) && !flush && !held) break;
    const size_t take = std::min(frame_, mic_.size() - done);
    std::fill(micFrame_.begin(), micFrame_.end(), 0.0f);
    std::copy_n(mic_.begin() + static_cast<long>(done), take, micFrame_.begin());
    // The estimator compares both streams at the same position.
    if (take == frame_ && at >= refStart_ && at + frame_ <= refEnd_) {
      estimator_.Feed(micFrame_.data(), ref_.data() + (at - refStart_), frame_);
    }
    processFrame(refAt, out, take);
    done += take;
  }
  mic_.erase(mic_.begin(), mic_.begin() + static_cast<long>(done));
  micStart_ += done;
  // Reference older than any delay can reach (a second back) is of no more use.
  const size_t keepFrom = micStart_ > rate_ ? micStart_ - rate_ : 0;
  if (keepFrom > refStart_ + rate_) {
    const size_t drop = std::min(keepFrom - refStart_, ref_.size());
    ref_.erase(ref_.begin(), ref_.begin() + static_cast<long>(drop));
    refStart_ += drop;
  }
}

void EchoCanceller::processFrame(long refAt, std::vector<float>& out, size_t take) {
  for (size_t i = 0; i < frame_; i++) {
    const long p = refAt + static_cast<long>(i);
    refFrame_[i] = p >= static_cast<long>(refStart_) && p < static_cast<long>(refEnd_)
                       ? ref_[static_cast<size_t>(p) - refStart_]
                       : 0.0f;
  }
  if (cancel_) {
    // The reference goes in first: its echo may already be in this microphone frame.
    const float* rin[] = {refFrame_.data()};
    float* rout[] = {refFrame_.data()};
    engine_->apm->ProcessReverseStream(rin, engine_->stream, engine_->stream, rout);
    engine_->apm->set_stream_delay_ms(leadMs_);
    const float* in[] = {micFrame_.data()};
    float* o[] = {outFrame_.data()};
    if (engine_->apm->ProcessStream(in, engine_->stream, engine_->stream, o) != 0) {
      outFrame_ = micFrame_;
    }
  } else {
    outFrame_ = micFrame_;
  }
  out.insert(out.end(), outFrame_.begin(), outFrame_.begin() + static_cast<long>(take));

  const double refE = energy(refFrame_.data(), frame_);
  std::lock_guard lock(mu_);
  if (refE > kActiveEnergy) {
    echoIn_ = echoIn_ * kRemovalDecay + energy(micFrame_.data(), take);
    echoOut_ = echoOut_ * kRemovalDecay + energy(outFrame_.data(), take);
    echoFrames_++;
  }
  if (auto e = estimator_.Estimate()) status_.delayMs = e->delayMs;
  if (cancel_ && echoFrames_ >= 50 && echoIn_ > 0) {
    // The library's own measure counts only where the speakers sound alone; ours, the fallback
    // until it has one, also counts the user talking over them as echo left.
    webrtc::EchoCancellation::Metrics m;
    if (engine_->apm->echo_cancellation()->GetMetrics(&m) == 0 &&
        m.echo_return_loss_enhancement.average > -100) {
      status_.removedDb = m.echo_return_loss_enhancement.average;
    } else {
      status_.removedDb = 10 * std::log10(echoIn_ / std::max(echoOut_, 1e-12));
    }
  }
  // Counted in frames of 10 ms while the envelopes match.
  if (estimator_.LastCorrelation() >= kRepeatCorrelation &&
      ++repeatFrames_ >= kRepeatSeconds * 100) {
    status_.microphoneRepeatsSpeakers = true;
  }
}

EchoStatus EchoCanceller::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

void PublishEchoCanceller(const std::shared_ptr<EchoCanceller>& c) {
  std::lock_guard lock(g_lastMu);
  g_last = c;
}

std::optional<EchoStatus> LastEchoStatus() {
  std::shared_ptr<EchoCanceller> c;
  {
    std::lock_guard lock(g_lastMu);
    c = g_last;
  }
  if (!c) return std::nullopt;
  return c->Status();
}

}  // namespace audio
