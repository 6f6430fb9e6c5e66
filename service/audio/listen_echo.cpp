#include "audio/listen_echo.h"

#include <cmath>

#include "audio/audio.h"

namespace audio::internal {
namespace {

constexpr size_t kMaxApart = static_cast<size_t>(ListenEcho::kMaxApartSeconds * kSampleRate);
constexpr size_t kStatusEvery = static_cast<size_t>(ListenEcho::kStatusEverySeconds * kSampleRate);
// Moves of the measures smaller than these are not shown again.
constexpr double kShownDelayStepMs = 5;
constexpr double kShownRemovalStepDb = 3;

bool moved(const std::optional<double>& now, const std::optional<double>& was, double step) {
  return now && (!was || std::fabs(*now - *was) >= step);
}

}  // namespace

ListenEcho::ListenEcho(std::function<std::shared_ptr<EchoCanceller>()> make,
                       std::function<void(const EchoCanceller&)> publish)
    : make_(std::move(make)), publish_(std::move(publish)) {}

void ListenEcho::startLocked() {
  if (echo_ || !live_[0] || !live_[1]) return;
  echo_ = make_();
  fed_[0] = fed_[1] = 0;
}

void ListenEcho::retireLocked() {
  // A retired canceller still unflushed means the microphone has delivered nothing since: the
  // one in use holds none of its samples, and the older one's must not be lost.
  if (echo_ && !retired_) retired_ = std::move(echo_);
  echo_.reset();
}

void ListenEcho::apartLocked() {
  const size_t a = fed_[0], b = fed_[1];
  if ((a > b ? a - b : b - a) <= kMaxApart) return;
  retireLocked();
  live_[0] = live_[1] = false;
}

void ListenEcho::Microphone(const float* samples, size_t n, std::vector<float>& out) {
  std::shared_ptr<EchoCanceller> retired, used;
  {
    std::lock_guard lk(mu_);
    // What the last canceller still holds is older than this block.
    if (retired_) {
      retired = std::move(retired_);
      retired->Flush(out);
    }
    live_[0] = true;
    startLocked();
    if (echo_) {
      echo_->PushMicrophone(samples, n, out);
      fed_[0] += n;
      used = echo_;
      apartLocked();
    } else {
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

void ListenEcho::Reference(const float* samples, size_t n) {
  std::lock_guard lk(mu_);
  live_[1] = true;
  startLocked();
  if (!echo_) return;
  echo_->PushReference(samples, n);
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
      retired = std::move(retired_);
      retired->Flush(out);
    }
  }
  if (retired) publishIfChanged(*retired, false);
}

void ListenEcho::Finish() {
  std::shared_ptr<EchoCanceller> last;
  {
    std::lock_guard lk(mu_);
    last = echo_ ? echo_ : retired_;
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
