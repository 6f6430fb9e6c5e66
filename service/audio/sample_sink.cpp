#include "audio/sample_sink.h"

#include <algorithm>

#include "audio/audio.h"

namespace audio {
namespace {

std::mutex g_hookMu;
std::function<void(const RecordingSinks&)> g_hook;

}  // namespace

SampleSink::SampleSink(std::string source, std::string device)
    : source_(std::move(source)), device_(std::move(device)) {}

void SampleSink::AddObserver(Observer observer) {
  std::lock_guard lock(mu_);
  observers_.push_back(std::move(observer));
}

void SampleSink::Append(const float* samples, size_t count) {
  if (count == 0) return;
  size_t offset;
  std::vector<Observer> observers;
  {
    std::lock_guard lock(mu_);
    if (finished_) return;
    offset = size_;
    for (size_t done = 0; done < count;) {
      if (chunks_.empty() || chunks_.back().size() >= static_cast<size_t>(kChunkSamples)) {
        chunks_.emplace_back();
        chunks_.back().reserve(kChunkSamples);
      }
      config::AudioChunk& last = chunks_.back();
      size_t take = std::min(count - done, kChunkSamples - last.size());
      last.insert(last.end(), samples + done, samples + done + take);
      done += take;
    }
    size_ += count;
    observers = observers_;
  }
  for (const Observer& o : observers) {
    if (o.samples) o.samples(samples, count, offset);
  }
}

void SampleSink::Finish() {
  std::vector<Observer> observers;
  size_t total;
  {
    std::lock_guard lock(mu_);
    if (finished_) return;
    finished_ = true;
    total = size_;
    observers = std::move(observers_);
    observers_.clear();
  }
  for (const Observer& o : observers) {
    if (o.finished) o.finished(total);
  }
}

size_t SampleSink::Size() const {
  std::lock_guard lock(mu_);
  return size_;
}

bool SampleSink::Finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

std::vector<float> SampleSink::Samples() const {
  std::lock_guard lock(mu_);
  std::vector<float> out;
  out.reserve(size_);
  for (const auto& c : chunks_) out.insert(out.end(), c.begin(), c.end());
  return out;
}

config::AudioBuffer SampleSink::Chunks() const {
  std::lock_guard lock(mu_);
  return chunks_;
}

void OnRecordingStarted(std::function<void(const RecordingSinks&)> hook) {
  std::lock_guard lock(g_hookMu);
  g_hook = std::move(hook);
}

namespace internal {

void AnnounceRecording(const RecordingSinks& rec) {
  std::function<void(const RecordingSinks&)> hook;
  {
    std::lock_guard lock(g_hookMu);
    hook = g_hook;
  }
  if (hook) hook(rec);
}

}  // namespace internal
}  // namespace audio
