#include "audio/listen_capture.h"

#include <portaudio.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/audio.h"
#include "audio/capture_internal.h"
#include "audio/catalogue.h"
#include "audio/echo_capture.h"
#include "audio/listen_echo.h"

namespace audio {

// An idle sound server's monitor may hand over its audio in blocks of up to two seconds, so
// the margin is longer than that; a server that is gone is noticed within it.
std::chrono::milliseconds kContinuousStallMargin{2200};

namespace {

using Clock = std::chrono::steady_clock;
using internal::DeviceRecord;

// How long a lost input waits before it tries its device again.
constexpr std::chrono::milliseconds kReopenEvery{1000};

}  // namespace

struct ContinuousCapture::Impl {
  ContinuousCallbacks cb;
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::vector<std::thread> threads;
  std::string devices[2];
  // With both inputs, the microphone reaches `cb.samples` through it.
  std::unique_ptr<internal::ListenEcho> echo;

  // Sleeps up to `d`; false when the capture is stopping.
  bool wait(Clock::duration d) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, d, [&] { return stopping; });
    return !stopping;
  }
  bool running() {
    std::lock_guard lk(mu);
    return !stopping;
  }

  static void read(std::shared_ptr<Impl> self, int slot, DeviceRecord dev);
};

namespace {

PaStream* open(const DeviceRecord& dev, std::string* why) {
  PaStreamParameters in{};
  in.device = dev.LibraryIndex;
  in.channelCount = 1;
  in.sampleFormat = paFloat32;
  in.suggestedLatency = dev.DefaultLowInputLatency;
  PaStream* stream = nullptr;
  std::lock_guard lock(internal::LibraryLock());
  PaError err = Pa_OpenStream(&stream, &in, nullptr, kSampleRate, kChunkSamples, paNoFlag,
                              nullptr, nullptr);
  if (err == paNoError) err = Pa_StartStream(stream);
  if (err != paNoError) {
    if (stream) Pa_CloseStream(stream);
    *why = Pa_GetErrorText(err);
    return nullptr;
  }
  return stream;
}

void close(PaStream* stream) {
  std::lock_guard lock(internal::LibraryLock());
  Pa_StopStream(stream);
  Pa_CloseStream(stream);
}

}  // namespace

void ContinuousCapture::Impl::read(std::shared_ptr<Impl> self, int slot, DeviceRecord dev) {
  std::vector<float> buf(kChunkSamples);
  std::vector<float> cleaned;
  internal::ListenEcho* echo = self->echo.get();
  bool lost = false;
  while (self->running()) {
    std::string why;
    PaStream* stream = open(dev, &why);
    if (!stream) {
      if (!lost && self->cb.lost) self->cb.lost(slot, dev.Name, why);
      lost = true;
      if (!self->wait(kReopenEvery)) break;
      continue;
    }
    const PaStreamInfo* info = Pa_GetStreamInfo(stream);
    const auto stallLimit =
        std::chrono::milliseconds(static_cast<int64_t>((info ? info->inputLatency : 0.0) * 1000)) +
        kContinuousStallMargin;
    Clock::time_point last = Clock::now();
    bool delivered = false;
    while (self->running()) {
      signed long avail = Pa_GetStreamReadAvailable(stream);
      if (avail < 0) {
        why = Pa_GetErrorText(static_cast<PaError>(avail));
        break;
      }
      if (avail >= kChunkSamples) {
        PaError err = Pa_ReadStream(stream, buf.data(), kChunkSamples);
        if (err != paNoError && err != paInputOverflowed) {
          why = Pa_GetErrorText(err);
          break;
        }
        last = Clock::now();
        if (!delivered) {
          delivered = true;
          if (lost && self->cb.back) self->cb.back(slot, dev.Name);
          lost = false;
        }
        if (echo && slot == kMicrophoneSlot) {
          cleaned.clear();
          echo->Microphone(buf.data(), buf.size(), last, cleaned);
          if (self->cb.samples && !cleaned.empty()) {
            self->cb.samples(slot, cleaned.data(), cleaned.size());
          }
          continue;
        }
        if (echo) echo->Reference(buf.data(), buf.size(), last);
        if (self->cb.samples) self->cb.samples(slot, buf.data(), buf.size());
        continue;
      }
      const Clock::time_point now = Clock::now();
      if (now - last > stallLimit) {
        why = "устройство не отдаёт звук уже " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - last).count()) +
              " с";
        break;
      }
      // Until the period is full.
      const auto missing = static_cast<int64_t>(kChunkSamples - avail);
      self->wait(std::chrono::microseconds(missing * 1000000 / kSampleRate + 2000));
    }
    close(stream);
    if (!self->running()) break;
    if (echo) {
      // The next stream counts from a new start: the canceller starts afresh with it, and
      // until then the microphone passes as it is, after what the canceller still held.
      cleaned.clear();
      echo->Closed(slot, cleaned);
      if (self->cb.samples && !cleaned.empty()) {
        self->cb.samples(slot, cleaned.data(), cleaned.size());
      }
    }
    if (!lost && self->cb.lost) self->cb.lost(slot, dev.Name, why);
    lost = true;
    if (!self->wait(kReopenEvery)) break;
  }
}

std::unique_ptr<ContinuousCapture> ContinuousCapture::Start(ContinuousCallbacks callbacks,
                                                            std::string* why) {
  std::optional<DeviceRecord> devs[2] = {internal::SelectedMicrophone(),
                                         internal::SelectedSystemAudio()};
  if (!devs[0] && !devs[1]) {
    *why = "не выбрано ни микрофона, ни системного аудио";
    return nullptr;
  }
  auto impl = std::make_shared<Impl>();
  impl->cb = std::move(callbacks);
  for (int slot = 0; slot < 2; slot++) {
    if (!devs[slot]) continue;
    impl->devices[slot] = devs[slot]->Name;
  }
  if (devs[0] && devs[1]) {
    impl->echo = std::make_unique<internal::ListenEcho>(
        [] { return internal::EchoForStreams(2); },
        [](const EchoCanceller& c) { internal::EchoRecordingEnded(c); });
  }
  for (int slot = 0; slot < 2; slot++) {
    if (!devs[slot]) continue;
    impl->threads.emplace_back(Impl::read, impl, slot, *devs[slot]);
  }
  return std::unique_ptr<ContinuousCapture>(new ContinuousCapture(impl));
}

ContinuousCapture::ContinuousCapture(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

ContinuousCapture::~ContinuousCapture() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  for (std::thread& t : impl_->threads) t.join();
  if (impl_->echo) impl_->echo->Finish();
}

std::string ContinuousCapture::Device(int slot) const {
  if (slot < 0 || slot > 1) return {};
  return impl_->devices[slot];
}

}  // namespace audio
