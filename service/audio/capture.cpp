#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "audio/audio.h"
#include "audio/capture_internal.h"
#include "audio/catalogue.h"
#include "audio/echo_capture.h"
#include "audio/live_session.h"
#include "audio/sample_sink.h"
#include "base/text.h"
#include "config/config.h"
#include "console/console.h"
#include "prompts/prompts.h"
#include "protocol/message.h"

namespace audio {
namespace internal {

std::mutex& LibraryLock() {
  // Capture threads are detached and may still be closing streams while the process exits.
  static std::mutex& mu = *new std::mutex;
  return mu;
}

std::chrono::milliseconds kDrainMargin{150};
std::chrono::milliseconds kProcessWaitLimit{2000};
std::chrono::milliseconds kStallLimit{3000};
std::chrono::milliseconds kLinger{300};

}  // namespace internal

namespace {

using Clock = std::chrono::steady_clock;
using internal::DeviceRecord;

// One recording, from its start press to the moment its capture thread has handed over the
// last sample. The stop belongs to the recording and not to a global flag, so a stopping
// capture can still take the device's tail while the next recording is already waiting.
struct Recording {
  std::string prompt;  // answers the recording when a failing device ends it
  Clock::time_point pressed;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  Clock::time_point stopAt;
  bool done = false;  // every sink finished
  RecordingSinks sinks;

  bool Stopped(Clock::time_point* at = nullptr) const {
    std::lock_guard lock(mu);
    if (at) *at = stopAt;
    return stopped;
  }
};

// The recording the next voice press stops. Set and cleared together with the state's
// recording flag, under this lock, so a device failing just as the user presses stop ends the
// recording once.
std::mutex g_currentMu;
std::shared_ptr<Recording> g_current;

// Only one capture thread holds streams at a time: a new recording waits until the previous
// one has closed its streams. Opening a stream while another one closes has crashed the
// library later (its list of open streams is not thread-safe).
//
// Opening and starting a stream can take a tenth of a second and more on a busy machine, and
// that much of a quick next question would be lost. So a recording started while the previous
// one's thread still takes the device's tail goes to that thread (g_pending), which records it
// on the streams it has open when the devices are the same.
std::mutex& g_turnMu = *new std::mutex;
std::condition_variable& g_turnCv = *new std::condition_variable;
bool g_streamsBusy = false;
bool g_accepting = false;  // the thread holding the streams takes g_pending
// While no recording runs, the thread keeps its streams a moment longer for a quick next press
// (reading and dropping what they deliver); this is that moment, stopped at its end or at the
// next press.
std::shared_ptr<Recording> g_linger;
std::deque<std::shared_ptr<Recording>>& g_pending = *new std::deque<std::shared_ptr<Recording>>;

// Capture threads still running, so shutdown can wait for them to release their streams.
// Capture threads are detached and may still be finishing while the process exits, so the
// lock and condition they signal on are never destroyed.
std::mutex& g_threads_mu = *new std::mutex;
std::condition_variable& g_threads_cv = *new std::condition_variable;
int g_threads = 0;
std::atomic<bool> g_shuttingDown{false};

const char* paText(PaError err) { return Pa_GetErrorText(err); }

void markStopped(Recording& rec, Clock::time_point at) {
  {
    std::lock_guard lock(rec.mu);
    if (rec.stopped) return;
    rec.stopped = true;
    rec.stopAt = at;
  }
  rec.cv.notify_all();
  std::lock_guard lock(g_turnMu);
  g_turnCv.notify_all();
}

// Makes `rec` no longer the current recording; false when it already was not (stopped by a
// press, or a newer recording runs).
bool retire(const std::shared_ptr<Recording>& rec) {
  std::lock_guard lock(g_currentMu);
  if (g_current != rec) return false;
  g_current.reset();
  config::GetState().SetRecording(false);
  return true;
}

void startProcessing(const std::string& prompt, std::shared_ptr<Recording> rec) {
  std::thread([prompt, rec = std::move(rec)] {
    // The capture thread still takes the device's tail; then the sinks are complete.
    {
      std::unique_lock lock(rec->mu);
      rec->cv.wait_for(lock, internal::kProcessWaitLimit, [&] { return rec->done; });
    }
    RecordingSinks sinks;
    {
      std::lock_guard lock(rec->mu);
      sinks = rec->sinks;
    }
    internal::processAndRespond(prompt, sinks);
  }).detach();
}

// A capture that could not start: the flag goes down, and the page, which was told that a
// recording started, hears that it ended and why.
void failCapture(const std::shared_ptr<Recording>& rec, const std::string& line) {
  if (!retire(rec)) {
    console::CleanPrint(line);
    return;
  }
  markStopped(*rec, Clock::now());
  protocol::BroadcastRecordingStop();
  console::ReportFailure(line);
}

// A device that stops delivering ends the recording as a stop press would, and what was
// recorded is answered: the user sees it at once instead of a recording that no longer runs.
void deviceFailed(const std::shared_ptr<Recording>& rec, const std::string& device,
                  const std::string& error) {
  if (!retire(rec)) return;
  markStopped(*rec, Clock::now());
  live::StopMeters();
  protocol::BroadcastRecordingStop();
  protocol::BroadcastFailureBeforeAnswer(base::Sprintf(
      "❌ Устройство записи «%s» перестало отдавать звук (%s). Запись остановлена, "
      "записанное отправлено на распознавание",
      device.c_str(), error.c_str()));
  startProcessing(rec->prompt, rec);
}

PaError openStream(const DeviceRecord& dev, PaStream** stream) {
  PaStreamParameters in{};
  in.device = dev.LibraryIndex;
  in.channelCount = 1;
  in.sampleFormat = paFloat32;
  in.suggestedLatency = dev.DefaultLowInputLatency;
  in.hostApiSpecificStreamInfo = nullptr;
  std::lock_guard lock(internal::LibraryLock());
  return Pa_OpenStream(stream, &in, nullptr, kSampleRate, kChunkSamples, paNoFlag, nullptr,
                       nullptr);
}

PaError startStream(PaStream* stream) {
  std::lock_guard lock(internal::LibraryLock());
  return Pa_StartStream(stream);
}

void stopStream(PaStream* stream) {
  std::lock_guard lock(internal::LibraryLock());
  Pa_StopStream(stream);
}

void closeStream(PaStream* stream) {
  std::lock_guard lock(internal::LibraryLock());
  Pa_CloseStream(stream);
}

// A read that lost input before it (the machine was too busy to keep up) still delivers a
// whole period; the recording goes on.
bool readFailed(PaError err) { return err != paNoError && err != paInputOverflowed; }

void noteOverflow(PaError err) {
  if (err == paInputOverflowed) {
    console::CleanPrint("⚠️ Часть звука потеряна: система не успевала читать устройство", true);
  }
}

// One open input stream and where its samples go. Positions count the samples the stream has
// delivered since it started, which maps them to time: a recording holds the samples from its
// press (or the stream's start, when that came later) to its stop.
struct Input {
  DeviceRecord dev;
  PaStream* stream = nullptr;
  bool started_ = false;
  const char* readError = nullptr;  // console line of a failed read
  Clock::time_point started, lastSamples;
  size_t pos = 0;  // samples read from the stream
  std::chrono::milliseconds drainLimit{0};  // how long the device may still owe audio

  // The recording being read.
  SampleSink* sink = nullptr;
  size_t from = 0;     // its first sample
  bool ended = false;  // no more reads for it: its audio is complete, or the device failed
  bool failed = false;

  // With two devices, the microphone's samples reach the recording through the echo
  // canceller, whose reference is the system audio's samples; `out` counts the samples
  // handed on, which lag `pos` while the canceller waits for their reference.
  std::shared_ptr<EchoCanceller> echo;
  bool reference = false;
  size_t out = 0;
  std::vector<float> cleaned;

  void Started() {
    started_ = true;
    started = lastSamples = Clock::now();
    const PaStreamInfo* info = Pa_GetStreamInfo(stream);
    double latency = info ? info->inputLatency : 0.0;
    drainLimit = std::chrono::milliseconds(static_cast<int64_t>(latency * 1000)) +
                 internal::kDrainMargin;
  }

  // Samples from the stream's start to `at`.
  size_t samplesUntil(Clock::time_point at) const {
    if (at <= started) return 0;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(at - started).count();
    return static_cast<size_t>(us * kSampleRate / 1000000);
  }

  // `s` null: the samples are read and dropped.
  void Begin(const Recording& rec, SampleSink* s) {
    sink = s;
    from = s ? samplesUntil(rec.pressed) : SIZE_MAX;
    ended = false;
  }

  // A block just read, of which the recording keeps the part from its first sample on.
  void Take(const float* samples, size_t n) {
    pos += n;
    if (echo && !reference) {
      cleaned.clear();
      echo->PushMicrophone(samples, n, cleaned);
      deliver(cleaned.data(), cleaned.size());
      return;
    }
    if (echo) echo->PushReference(samples, n);
    deliver(samples, n);
  }

  // The recording ends: what the canceller still holds is its last audio.
  void FlushEcho() {
    if (!echo || reference) return;
    cleaned.clear();
    echo->Flush(cleaned);
    deliver(cleaned.data(), cleaned.size());
  }

  void deliver(const float* samples, size_t n) {
    size_t skip = from > out ? std::min(n, from - out) : 0;
    if (sink) sink->Append(samples + skip, n - skip);
    out += n;
  }
};

// Reads the recording's inputs until every one has ended. While the recording runs each stream
// is read a whole period at a time, once the device has one ready, so the thread sleeps between
// periods; it sleeps on the recording's condition, so a stop wakes it at once. After the stop
// each stream is read up to the press, in pieces as they arrive, for at most the device's
// latency and a margin. A stream that fails, or delivers nothing for kStallLimit (a source that
// vanished leaves its reader waiting forever), ends the recording through `failed`.
template <typename OnFailure>
void pump(Recording& rec, const std::vector<Input*>& inputs, OnFailure failed) {
  std::vector<float> buf(kChunkSamples);
  for (;;) {
    if (g_shuttingDown.load()) return;
    Clock::time_point stopAt;
    const bool stopped = rec.Stopped(&stopAt);
    const Clock::time_point now = Clock::now();
    bool progressed = false, open = false;
    Clock::duration wait = std::chrono::milliseconds(100);
    for (Input* in : inputs) {
      if (in->ended) continue;
      size_t limit = stopped ? in->samplesUntil(stopAt) : SIZE_MAX;
      if (in->pos >= limit) {
        in->ended = true;
        continue;
      }
      open = true;
      signed long avail = Pa_GetStreamReadAvailable(in->stream);
      PaError err = avail < 0 ? static_cast<PaError>(avail) : paNoError;
      size_t want = 0;
      if (avail >= 0) {
        want = std::min<size_t>(static_cast<size_t>(avail), kChunkSamples);
        if (stopped) {
          want = std::min(want, limit - in->pos);
        } else if (want < static_cast<size_t>(kChunkSamples)) {
          want = 0;
        }
      }
      if (want > 0) {
        err = Pa_ReadStream(in->stream, buf.data(), static_cast<unsigned long>(want));
        noteOverflow(err);
        if (!readFailed(err)) {
          in->Take(buf.data(), want);
          in->lastSamples = now;
          progressed = true;
          continue;
        }
      }
      std::string failure;
      if (readFailed(err)) {
        failure = paText(err);
      } else if (!stopped && now - in->lastSamples > internal::kStallLimit) {
        failure = base::Sprintf(
            "устройство не отдаёт звук уже %lld с",
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::seconds>(now - in->lastSamples).count()));
      }
      if (!failure.empty()) {
        in->ended = true;
        in->failed = true;
        // After the stop a failing device only cuts the tail short; before it, it ends the
        // recording.
        if (!stopped) {
          console::CleanPrintf(in->readError, failure.c_str());
          failed(*in, failure);
        }
        continue;
      }
      if (stopped) {
        if (now >= stopAt + in->drainLimit) in->ended = true;
        wait = std::min<Clock::duration>(wait, std::chrono::milliseconds(5));
      } else {
        // Until the period is full, but never past the stall limit.
        auto missing = static_cast<int64_t>(kChunkSamples - std::max<signed long>(avail, 0));
        wait = std::min<Clock::duration>(
            wait, std::chrono::microseconds(missing * 1000000 / kSampleRate + 2000));
      }
    }
    if (!open) return;
    if (progressed) continue;
    std::unique_lock lock(rec.mu);
    rec.cv.wait_for(lock, wait, [&] { return rec.stopped != stopped || g_shuttingDown.load(); });
  }
}

// The devices a recording uses, announced on the console as each recording starts: one, or the
// microphone and the system audio. Empty when there is none (the recording has then failed).
std::vector<DeviceRecord> chooseDevices(const std::shared_ptr<Recording>& rec) {
  auto mic = internal::SelectedMicrophone();
  auto sys = internal::SelectedSystemAudio();
  if (mic && sys) {
    console::CleanPrintf("🎤🔊 Запись с двух устройств: микрофон (%s) + системное аудио (%s)",
                         mic->Name.c_str(), sys->Name.c_str());
    return {*mic, *sys};
  }
  DeviceRecord dev;
  if (mic) {
    dev = *mic;
    console::CleanPrintf("🎤 Используем микрофон: %s", dev.Name.c_str());
  } else if (sys) {
    dev = *sys;
    console::CleanPrintf("🔊 Используем системное аудио: %s", dev.Name.c_str());
  } else if (auto dipper = internal::FindDipperDevice()) {
    dev = *dipper;
    console::CleanPrintf("🎤 Используем устройство Dipper: %s", dev.Name.c_str());
  } else {
    console::CleanPrint("🎤 Используем устройство по умолчанию");
    internal::DeviceCatalogue cat = internal::CurrentCatalogue();
    const DeviceRecord* def = nullptr;
    for (const DeviceRecord& d : cat.All) {
      if (d.LibraryIndex == cat.DefaultInput) def = &d;
    }
    if (cat.ListError || !def) {
      base::Error err = cat.ListError ? cat.ListError : internal::NoDefaultInputError(cat);
      failCapture(rec, "❌ Ошибка получения устройства по умолчанию: " + err.message());
      return {};
    }
    dev = *def;
  }
  return {dev};
}

// Every sink finished, then the recording handed over: no more samples are coming.
void finish(Recording& rec) {
  RecordingSinks sinks;
  {
    std::lock_guard lock(rec.mu);
    sinks = rec.sinks;
  }
  for (const auto& s : sinks.sinks) s->Finish();
  {
    std::lock_guard lock(rec.mu);
    rec.done = true;
  }
  rec.cv.notify_all();
}

// The streams a capture thread holds open, possibly across several recordings.
struct Held {
  std::vector<Input> inputs;

  bool Same(const std::vector<DeviceRecord>& devices) const {
    if (devices.size() != inputs.size()) return false;
    for (size_t i = 0; i < devices.size(); i++) {
      if (inputs[i].failed || devices[i].LibraryIndex != inputs[i].dev.LibraryIndex) return false;
    }
    return true;
  }

  // Stops what was started, then closes what was opened, the system audio's before the
  // microphone's.
  void Release() {
    for (auto it = inputs.rbegin(); it != inputs.rend(); ++it) {
      if (it->started_) stopStream(it->stream);
    }
    for (auto it = inputs.rbegin(); it != inputs.rend(); ++it) {
      if (it->stream) closeStream(it->stream);
    }
    inputs.clear();
  }

  // Opens and starts the streams; on failure reports it, releases what it got, and is empty.
  bool Open(const std::shared_ptr<Recording>& rec, const std::vector<DeviceRecord>& devices) {
    const bool dual = devices.size() == 2;
    static const char* const kOpen[] = {"❌ Ошибка открытия потока микрофона: ",
                                        "❌ Ошибка открытия потока системного аудио: "};
    static const char* const kStart[] = {"❌ Ошибка запуска потока микрофона: ",
                                         "❌ Ошибка запуска потока системного аудио: "};
    static const char* const kRead[] = {"❌ Ошибка чтения с микрофона: %s",
                                        "❌ Ошибка чтения системного аудио: %s"};
    inputs.resize(devices.size());
    for (size_t i = 0; i < devices.size(); i++) {
      inputs[i].dev = devices[i];
      inputs[i].readError = dual ? kRead[i] : "❌ Ошибка чтения аудио: %s";
      if (PaError err = openStream(devices[i], &inputs[i].stream); err != paNoError) {
        inputs[i].stream = nullptr;
        failCapture(rec, (dual ? kOpen[i] : "❌ Ошибка открытия аудио потока: ") +
                             std::string(paText(err)));
        Release();
        return false;
      }
    }
    for (size_t i = 0; i < devices.size(); i++) {
      if (PaError err = startStream(inputs[i].stream); err != paNoError) {
        failCapture(rec, (dual ? kStart[i] : "❌ Ошибка запуска аудио потока: ") +
                             std::string(paText(err)));
        Release();
        return false;
      }
      inputs[i].Started();
    }
    if (auto echo = internal::EchoForStreams(inputs.size())) {
      for (size_t i = 0; i < inputs.size(); i++) {
        inputs[i].echo = echo;
        inputs[i].reference = i == 1;
      }
    }
    return true;
  }
};

// Records one recording on the held streams, opening them first when the devices differ.
void record(const std::shared_ptr<Recording>& rec, Held& held) {
  std::vector<DeviceRecord> devices = chooseDevices(rec);
  if (devices.empty()) return;
  const bool dual = devices.size() == 2;
  RecordingSinks sinks;
  for (size_t i = 0; i < devices.size(); i++) {
    sinks.sinks.push_back(std::make_shared<SampleSink>(
        dual ? (i == 0 ? "microphone" : "system_audio") : "", devices[i].Name));
  }
  {
    std::lock_guard lock(rec->mu);
    rec->sinks = sinks;
  }
  internal::AnnounceRecording(sinks);

  if (!held.Same(devices)) {
    held.Release();
    if (!held.Open(rec, devices)) return;
  }
  if (dual) console::CleanPrint("✅ Оба аудио потока запущены");
  std::vector<Input*> inputs;
  for (size_t i = 0; i < held.inputs.size(); i++) {
    held.inputs[i].Begin(*rec, sinks.sinks[i].get());
    inputs.push_back(&held.inputs[i]);
  }
  pump(*rec, inputs, [&](Input& failed, const std::string& why) {
    deviceFailed(rec, failed.dev.Name, why);
  });
  for (Input* in : inputs) in->FlushEcho();
  if (held.inputs[0].echo) internal::EchoRecordingEnded(*held.inputs[0].echo);
  if (dual) console::CleanPrint("✅ Запись с двух устройств завершена");
  finish(*rec);
}

void runStream(std::shared_ptr<Recording> rec) {
  bool turn;
  {
    std::unique_lock lock(g_turnMu);
    g_turnCv.wait(lock, [&] { return !g_streamsBusy || rec->Stopped(); });
    turn = !g_streamsBusy;
    if (turn) g_streamsBusy = g_accepting = true;
  }
  if (!turn) {
    // Stopped before it got the devices: nothing was recorded.
    finish(*rec);
  } else {
    Held held;
    while (rec) {
      if (!g_shuttingDown.load()) record(rec, held);
      finish(*rec);
      if (!held.inputs.empty()) {
        std::shared_ptr<Recording> linger;
        {
          std::lock_guard lock(g_turnMu);
          if (g_pending.empty() && !g_shuttingDown.load()) {
            linger = g_linger = std::make_shared<Recording>();
            linger->stopped = true;
            linger->stopAt = Clock::now() + internal::kLinger;
          }
        }
        if (linger) {
          std::vector<Input*> inputs;
          for (Input& in : held.inputs) {
            in.Begin(*linger, nullptr);
            inputs.push_back(&in);
          }
          pump(*linger, inputs, [](Input&, const std::string&) {});
          std::lock_guard lock(g_turnMu);
          g_linger.reset();
        }
      }
      std::lock_guard lock(g_turnMu);
      if (g_pending.empty()) {
        g_accepting = false;
        rec.reset();
      } else {
        rec = std::move(g_pending.front());
        g_pending.pop_front();
      }
    }
    held.Release();
    std::lock_guard lock(g_turnMu);
    g_streamsBusy = false;
    g_turnCv.notify_all();
  }
  std::lock_guard lock(g_threads_mu);
  g_threads--;
  g_threads_cv.notify_all();
}

}  // namespace

float MixSample(float microphone, float system) {
  return std::clamp((microphone + system) * 0.5f, -1.0f, 1.0f);
}

void StartCapture(const std::string& prompt) {
  config::State& st = config::GetState();
  if (st.IsRecording()) {
    console::CleanPrint("ℹ️ Запись уже активна.");
    return;
  }
  console::CleanPrint("🎤 Начал запись звука...", true);
  auto rec = std::make_shared<Recording>();
  rec->prompt = prompt.empty() ? std::string(prompts::GeneralPrompt) : prompt;
  rec->pressed = Clock::now();
  {
    std::lock_guard lock(g_currentMu);
    g_current = rec;
    st.SetRecording(true);
  }
  protocol::BroadcastRecordingStart();
  {
    std::lock_guard lock(g_turnMu);
    if (g_accepting) {
      if (g_linger) {
        std::lock_guard lingerLock(g_linger->mu);
        g_linger->stopAt = std::min(g_linger->stopAt, rec->pressed);
      }
      g_pending.push_back(rec);
      rec.reset();
    }
  }
  if (rec) {
    {
      std::lock_guard lock(g_threads_mu);
      g_threads++;
    }
    std::thread(runStream, std::move(rec)).detach();
  }
  console::CleanPrint("✅ Идет запись звука. Для завершения записи нажми горячую клавишу снова");
}

void StopCapture(const std::string& prompt) {
  Clock::time_point pressed = Clock::now();
  config::State& st = config::GetState();
  if (!st.IsRecording()) return;
  std::shared_ptr<Recording> rec;
  {
    std::lock_guard lock(g_currentMu);
    rec = std::move(g_current);
    g_current.reset();
    st.SetRecording(false);
  }
  if (!rec) return;
  console::CleanPrint("🎤 Закончил запись звука...", true);
  markStopped(*rec, pressed);
  live::StopMeters();
  protocol::BroadcastRecordingStop();
  startProcessing(prompt, std::move(rec));
}

namespace internal {

bool StopCaptureForShutdown(std::chrono::milliseconds wait) {
  g_shuttingDown = true;
  std::shared_ptr<Recording> rec;
  {
    std::lock_guard lock(g_currentMu);
    rec = std::move(g_current);
    g_current.reset();
  }
  if (rec) markStopped(*rec, Clock::now());
  std::unique_lock lock(g_threads_mu);
  return g_threads_cv.wait_for(lock, wait, [] { return g_threads == 0; });
}

}  // namespace internal
}  // namespace audio
