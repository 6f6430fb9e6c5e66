#include "audio/listen_echo.h"

#include <algorithm>
#include <cmath>

#include "audio/audio.h"

namespace audio::internal {
namespace {

constexpr size_t kMaxApart = static_cast<size_t>(ListenEcho::kMaxApartSeconds * kSampleRate);
constexpr size_t kStatusEvery = static_cast<size_t>(ListenEcho::kStatusEverySeconds * kSampleRate);
// Moves of the measures smaller than these are not shown again.
constexpr double kShownDelayStepMs = 5;
constexpr double kShownRemovalStepDb = 3;
// Residue suppression: per 10 ms, where the output holds less than a sixteenth (-12 dB) of
// the microphone's energy, it is turned down by 20 dB more. Microphone frames quieter than
// -60 dBFS are left as they are (there is nothing there to open a line).
constexpr size_t kResidueFrame = kSampleRate / 100;
constexpr double kResidueRatio = 1.0 / 16;
constexpr float kResidueGain = 0.1f;
constexpr double kResidueMinEnergy = 1e-6;
// More than a block's period between the two streams' first reads is a stall, not an offset.
constexpr int kMaxLeadMs = 250;

bool moved(const std::optional<double>& now, const std::optional<double>& was, double step) {
  return now && (!was || std::fabs(*now - *was) >= step);
}

}  // namespace

ListenEcho::ListenEcho(std::function<std::shared_ptr<EchoCanceller>()> make,
                       std::function<void(const EchoCanceller&)> publish)
    : make_(std::move(make)), publish_(std::move(publish)) {}

void ListenEcho::startLocked(Clock::time_point at) {
  if (echo_ || !live_[0] || !live_[1]) return;
  echo_ = Fed{make_(), {}};
  fed_[0] = fed_[1] = 0;
  startedAt_ = at;
  referenceStarted_ = false;
}

void ListenEcho::retireLocked() {
  // A retired canceller still unflushed means the microphone has delivered nothing since: the
  // one in use holds none of its samples, and the older one's must not be lost.
  if (echo_ && !retired_) retired_ = std::move(echo_);
  echo_ = Fed{};
}

void ListenEcho::apartLocked() {
  const size_t a = fed_[0], b = fed_[1];
  if ((a > b ? a - b : b - a) <= kMaxApart) return;
  retireLocked();
  live_[0] = live_[1] = false;
}

void ListenEcho::push(Fed& fed, const float* samples, size_t n, std::vector<float>& out) {
  const size_t from = out.size();
  fed.in.insert(fed.in.end(), samples, samples + n);
  fed.canceller->PushMicrophone(samples, n, out);
  suppressResidue(fed, out, from);
}

void ListenEcho::flush(Fed& fed, std::vector<float>& out) {
  const size_t from = out.size();
  fed.canceller->Flush(out);
  suppressResidue(fed, out, from);
}

void ListenEcho::suppressResidue(Fed& fed, std::vector<float>& out, size_t from) {
  for (size_t at = from; at < out.size(); at += kResidueFrame) {
    const size_t n = std::min(kResidueFrame, out.size() - at);
    double in = 0, left = 0;
    for (size_t i = 0; i < n && !fed.in.empty(); i++) {
      const double x = fed.in.front();
      fed.in.pop_front();
      in += x * x;
      left += double(out[at + i]) * out[at + i];
    }
    const float target = in > kResidueMinEnergy * static_cast<double>(n) &&
                                 left < in * kResidueRatio
                             ? kResidueGain
                             : 1.0f;
    // Ramped over the frame, so the gain never clicks.
    for (size_t i = 0; i < n; i++) {
      const float g = gain_ + (target - gain_) * static_cast<float>(i + 1) / static_cast<float>(n);
      out[at + i] *= g;
    }
    gain_ = target;
  }
}

void ListenEcho::Microphone(const float* samples, size_t n, Clock::time_point read,
                            std::vector<float>& out) {
  std::shared_ptr<EchoCanceller> retired, used;
  {
    std::lock_guard lk(mu_);
    // What the last canceller still holds is older than this block.
    if (retired_) {
      flush(retired_, out);
      retired = std::move(retired_.canceller);
      retired_ = Fed{};
    }
    live_[0] = true;
    startLocked(read);
    if (echo_) {
      push(echo_, samples, n, out);
      fed_[0] += n;
      used = echo_.canceller;
      apartLocked();
    } else {
      gain_ = 1;
      out.insert(out.end(), samples, samples + n);
    }
  }
  if (retired) publishIfChanged(*retired, false);
  sinceStatus_ += n;
  if (used && sinceStatus_ >= kStatusEvery) {
    sinceStatus_ = 0;
    publishIfChanged(*used, false);
  }
}

void ListenEcho::Reference(const float* samples, size_t n, Clock::time_point read) {
  std::lock_guard lk(mu_);
  // Only once the microphone has started the canceller (see startedAt_).
  live_[1] = true;
  if (!echo_) return;
  if (!referenceStarted_) {
    referenceStarted_ = true;
    const auto late = std::clamp(read - startedAt_, Clock::duration::zero(),
                                 Clock::duration(std::chrono::milliseconds(kMaxLeadMs)));
    const size_t gap = static_cast<size_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(late).count() * kSampleRate /
        1000000);
    const std::vector<float> silence(gap, 0.0f);
    echo_.canceller->PushReference(silence.data(), silence.size());
    fed_[1] += gap;
  }
  echo_.canceller->PushReference(samples, n);
  fed_[1] += n;
  apartLocked();
}

void ListenEcho::Closed(int slot, std::vector<float>& out) {
  std::shared_ptr<EchoCanceller> retired;
  {
    std::lock_guard lk(mu_);
    live_[slot == 0 ? 0 : 1] = false;
    retireLocked();
    // The microphone's own thread flushes now; after the system audio's loss the microphone's
    // next block does.
    if (slot == 0 && retired_) {
      flush(retired_, out);
      retired = std::move(retired_.canceller);
      retired_ = Fed{};
    }
  }
  if (retired) publishIfChanged(*retired, false);
}

void ListenEcho::Finish() {
  std::shared_ptr<EchoCanceller> last;
  {
    std::lock_guard lk(mu_);
    last = echo_ ? echo_.canceller : retired_.canceller;
  }
  if (last) publishIfChanged(*last, true);
}

void ListenEcho::publishIfChanged(const EchoCanceller& c, bool force) {
  const EchoStatus now = c.Status();
  const bool changed = !shown_ || now.cancelling != shown_->cancelling ||
                       now.microphoneRepeatsSpeakers != shown_->microphoneRepeatsSpeakers ||
                       moved(now.delayMs, shown_->delayMs, kShownDelayStepMs) ||
                       moved(now.removedDb, shown_->removedDb, kShownRemovalStepDb);
  if (!force && !changed) return;
  // A fresh canceller has no figures yet: the last ones shown stand until it has.
  EchoStatus kept = now;
  if (shown_) {
    if (!kept.delayMs) kept.delayMs = shown_->delayMs;
    if (!kept.removedDb) kept.removedDb = shown_->removedDb;
  }
  shown_ = kept;
  if (publish_) publish_(c);
}

}  // namespace audio::internal
