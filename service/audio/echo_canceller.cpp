#include "audio/echo_canceller.h"

#include <speex/speex_echo.h>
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
// speexdsp's filter needs the echo this far into its span, and room after it for a room's
// later paths; within that the reference is left where it is, since every shift makes the
// filter learn the room anew, which takes it seconds.
constexpr double kSpeexMarginMs = 5, kSpeexRoomMs = 45;
// The removal speexdsp is judged by forgets within about a second of the speakers' sound.
constexpr double kSpeexDecay = 0.99;
constexpr size_t kSpeexMinFrames = 50;
// Under this removal it hands back to WebRTC's (device clocks drifting apart faster than its
// filter follows).
constexpr double kHandBackDb = 6;
// What would be heard of it (after the residue step) must be this far under the microphone
// before it takes over: a filter that only half follows the room, as with drifting clocks,
// leaves frames the residue step cannot take, and those would open lines in conversation mode.
constexpr double kTakeOverHeardDb = 25;
// Before it takes over, speexdsp's output is heard in a frame where it leaves a tenth (10 dB)
// of what WebRTC's leaves.
constexpr double kFarQuieter = 10;
// The speakers sound alone where WebRTC's output is 20 dB under the microphone (the user's
// voice passes its suppressor a few dB under the microphone's level) and the microphone is no
// more than 3 dB over what the speakers' sound times the room's coupling explains (WebRTC's
// suppressor also takes the user that far down now and then while both talk).
constexpr double kEchoAloneRatio = 1.0 / 100;
constexpr double kCouplingMargin = 2;
// Only a microphone that hears something (-60 dBFS) counts: while a long path's echo is still
// on its way the microphone is silent, and its silence is no coupling to learn.
constexpr double kHeardEnergy = 1e-6;
constexpr double kCouplingDecay = 0.95;
constexpr float kResidueGain = 0.1f;
constexpr double kResidueMinEnergy = 1e-6;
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
  SpeexEchoState* speex = nullptr;
  std::vector<spx_int16_t> rec, play, cleaned;
  ~Engine() {
    if (speex) speex_echo_state_destroy(speex);
  }
};

namespace {
spx_int16_t toPcm(float x) {
  return static_cast<spx_int16_t>(std::lround(std::clamp(x, -1.0f, 1.0f) * 32767.0f));
}
}  // namespace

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
      tuning_(tuning),
      residueRatio_(std::pow(10.0, tuning.residueDb / 10)),
      leadMs_(tuning.leadMs),
      estimator_(DelayEstimatorOptions{.sampleRate = sampleRate}) {
  refFrame_.resize(frame_);
  speexRefFrame_.resize(frame_);
  micFrame_.resize(frame_);
  outFrame_.resize(frame_);
  speexOut_.resize(frame_);
  speexShift_ = static_cast<long>(static_cast<size_t>(leadMs_) * rate_ / 1000);
  status_.cancelling = cancel_;
  if (!cancel_) return;
  engine_ = std::make_unique<Engine>();
  if (tuning_.library != EchoTuning::Library::WebRtc) {
    int rate = static_cast<int>(rate_);
    engine_->speex = speex_echo_state_init(static_cast<int>(frame_),
                                           static_cast<int>(rate_ * static_cast<size_t>(tuning_.tailMs) / 1000));
    speex_echo_ctl(engine_->speex, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    engine_->rec.resize(frame_);
    engine_->play.resize(frame_);
    engine_->cleaned.resize(frame_);
    speexHeard_ = tuning_.library == EchoTuning::Library::Speex;
  }
  if (tuning_.library != EchoTuning::Library::Speex) startWebRtc();
}

void EchoCanceller::startWebRtc() {
  webrtc::Config cfg;
  cfg.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(tuning_.extendedFilter));
  cfg.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(tuning_.delayAgnostic));
  engine_->apm.reset(webrtc::AudioProcessing::Create(cfg));
  engine_->stream = webrtc::StreamConfig(static_cast<int>(rate_), 1);
  auto* ec = engine_->apm->echo_cancellation();
  ec->enable_drift_compensation(false);
  // Low suppression keeps the user's words when both speak at once; the linear filter, fed a
  // well-aligned reference, does most of the removal anyway.
  using S = EchoTuning::Suppression;
  ec->set_suppression_level(tuning_.suppression == S::High       ? webrtc::EchoCancellation::kHighSuppression
                            : tuning_.suppression == S::Moderate ? webrtc::EchoCancellation::kModerateSuppression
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
    if (auto e = estimator_.Estimate()) realign(e->delayMs);
    const long delay = shift_.value_or(lead);
    const long refAt = static_cast<long>(at) + lead - delay;
    const long speexRefAt = static_cast<long>(at) + lead - speexShift_;
    const long need = std::max({static_cast<long>(at), refAt, speexRefAt}) + static_cast<long>(frame_);
    const bool held = mic_.size() - done > static_cast<size_t>(kMaxHoldSeconds * rate_);
    if (need > static_cast<long>(refEnd_) && !flush && !held) break;
    const size_t take = std::min(frame_, mic_.size() - done);
    std::fill(micFrame_.begin(), micFrame_.end(), 0.0f);
    std::copy_n(mic_.begin() + static_cast<long>(done), take, micFrame_.begin());
    // The estimator compares both streams at the same position.
    if (take == frame_ && at >= refStart_ && at + frame_ <= refEnd_) {
      estimator_.Feed(micFrame_.data(), ref_.data() + (at - refStart_), frame_);
    }
    processFrame(refAt, speexRefAt, out, take);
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

void EchoCanceller::realign(double estimateMs) {
  const long est = std::lround(estimateMs * static_cast<double>(rate_) / 1000);
  const long tolerance = static_cast<long>(kRealignMs * static_cast<double>(rate_) / 1000);
  if (!shift_ || std::abs(est - *shift_) > tolerance) shift_ = est;
  if (!engine_ || !engine_->speex) return;
  // The echo sits (estimate - shift + lead) into speexdsp's filter.
  const long lead = static_cast<long>(static_cast<size_t>(leadMs_) * rate_ / 1000);
  const long at = est - speexShift_ + lead;
  const long lo = static_cast<long>(kSpeexMarginMs * static_cast<double>(rate_) / 1000);
  const long hi = static_cast<long>((tuning_.tailMs - kSpeexRoomMs) * static_cast<double>(rate_) / 1000);
  if (at >= lo && at <= hi) return;
  speexShift_ = est;
  // What it learnt belongs to the old alignment: it learns afresh, and WebRTC's canceller,
  // quick to learn, is heard meanwhile.
  speex_echo_state_reset(engine_->speex);
  speexIn_ = speexLeft_ = speexHeardLeft_ = 0;
  speexFrames_ = 0;
  if (tuning_.library == EchoTuning::Library::Both) speexHeard_ = false;
}

void EchoCanceller::fillReference(long from, std::vector<float>& frame) const {
  for (size_t i = 0; i < frame_; i++) {
    const long p = from + static_cast<long>(i);
    frame[i] = p >= static_cast<long>(refStart_) && p < static_cast<long>(refEnd_)
                   ? ref_[static_cast<size_t>(p) - refStart_]
                   : 0.0f;
  }
}

void EchoCanceller::processFrame(long refAt, long speexRefAt, std::vector<float>& out, size_t take) {
  fillReference(refAt, refFrame_);
  outFrame_ = micFrame_;
  const double micE = energy(micFrame_.data(), frame_);
  bool echoAlone = false;
  double webrtcLeftE = micE;
  if (cancel_ && engine_->apm) {
    // The reference goes in first: its echo may already be in this microphone frame.
    reverseOut_ = refFrame_;
    const float* rin[] = {refFrame_.data()};
    float* rout[] = {reverseOut_.data()};
    engine_->apm->ProcessReverseStream(rin, engine_->stream, engine_->stream, rout);
    engine_->apm->set_stream_delay_ms(leadMs_);
    const float* in[] = {micFrame_.data()};
    float* o[] = {outFrame_.data()};
    if (engine_->apm->ProcessStream(in, engine_->stream, engine_->stream, o) != 0) outFrame_ = micFrame_;
    // The speakers' sound reaching the microphone now left the reference over the last frames
    // (the lead, the room's later paths).
    std::rotate(refHistory_.begin(), refHistory_.begin() + 1, refHistory_.end());
    refHistory_.back() = energy(refFrame_.data(), frame_);
    const double refPeak = *std::max_element(refHistory_.begin(), refHistory_.end());
    webrtcLeftE = energy(outFrame_.data(), frame_);
    echoAlone = refPeak > kActiveEnergy && micE > kHeardEnergy && webrtcLeftE < micE * kEchoAloneRatio &&
                (coupling_ == 0 || micE < kCouplingMargin * coupling_ * refPeak);
    if (echoAlone) {
      coupling_ = coupling_ == 0 ? micE / refPeak : coupling_ * kCouplingDecay + (1 - kCouplingDecay) * micE / refPeak;
    }
  }
  if (cancel_ && engine_->speex) {
    fillReference(speexRefAt, speexRefFrame_);
    for (size_t i = 0; i < frame_; i++) {
      engine_->rec[i] = toPcm(micFrame_[i]);
      engine_->play[i] = toPcm(speexRefFrame_[i]);
    }
    speex_echo_cancellation(engine_->speex, engine_->rec.data(), engine_->play.data(), engine_->cleaned.data());
    for (size_t i = 0; i < frame_; i++) speexOut_[i] = static_cast<float>(engine_->cleaned[i]) / 32767.0f;
    const double leftE = energy(speexOut_.data(), frame_);
    // What speexdsp left of the echo alone goes further down; the user keeps its level.
    float residue = 1.0f;
    if (tuning_.residueDb < 0 && micE > kResidueMinEnergy &&
        leftE < micE * residueRatio_) {
      residue = kResidueGain;
    }
    // Judged where the speakers sound alone (the user talking is no echo left), by what its
    // filter removes, which is what is left of the echo while the user talks over it, and by
    // what would be heard of it, which the residue step takes down further. It takes over once
    // both hold over about a second, and hands back when the filter falls behind (device
    // clocks drifting apart faster than it follows).
    if (echoAlone) {
      speexIn_ = speexIn_ * kSpeexDecay + micE;
      speexLeft_ = speexLeft_ * kSpeexDecay + leftE;
      speexHeardLeft_ = speexHeardLeft_ * kSpeexDecay + leftE * residue * residue;
      const double removed = 10 * std::log10(speexIn_ / std::max(speexLeft_, 1e-12));
      const double heard = 10 * std::log10(speexIn_ / std::max(speexHeardLeft_, 1e-12));
      if (++speexFrames_ >= kSpeexMinFrames && tuning_.library == EchoTuning::Library::Both) {
        if (!speexHeard_ && removed >= tuning_.takeOverDb && heard >= kTakeOverHeardDb) speexHeard_ = true;
        else if (speexHeard_ && removed < kHandBackDb) speexHeard_ = false;
      }
    }
    // While WebRTC's is heard, speexdsp's output still is in the frames where it leaves far less
    // (a burst of echo through WebRTC's suppressor). Where the user talks WebRTC's suppressor
    // leaves less than speexdsp's filter, never far less, and is kept: switching between the two
    // under the user's voice would chop it.
    const bool quieter = leftE * residue * residue * kFarQuieter < webrtcLeftE;
    const float fadeTo = speexHeard_ || quieter ? 1.0f : 0.0f;
    // Frames change over ramped, so neither hand-over nor suppression clicks.
    for (size_t i = 0; i < frame_; i++) {
      const float a = static_cast<float>(i + 1) / static_cast<float>(frame_);
      const float f = fade_ + (fadeTo - fade_) * a, g = residueGain_ + (residue - residueGain_) * a;
      outFrame_[i] = f * g * speexOut_[i] + (1 - f) * outFrame_[i];
    }
    fade_ = fadeTo;
    residueGain_ = residue;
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
    // WebRTC's own measure, while it is heard, counts only where the speakers sound alone; ours,
    // the fallback, also counts the user talking over them as echo left.
    webrtc::EchoCancellation::Metrics m;
    if (engine_->apm && !speexHeard_ && engine_->apm->echo_cancellation()->GetMetrics(&m) == 0 &&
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
