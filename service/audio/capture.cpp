#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "audio/audio.h"
#include "audio/capture_internal.h"
#include "audio/catalogue.h"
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

}  // namespace internal

namespace {

using Clock = std::chrono::steady_clock;
using internal::DeviceRecord;

// One recording, from its start press to the moment its capture thread has handed over the
// last sample. The stop belongs to the recording and not to a global flag, so a stopping
// capture can still take the device's tail while the next recording is already waiting.
struct Recording {
  std::string prompt;  // answers the recording when a failing device ends it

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
std::mutex& g_turnMu = *new std::mutex;
std::condition_variable& g_turnCv = *new std::condition_variable;
bool g_streamsBusy = false;

// Capture threads still running, so shutdown can wait for them to release their streams.
// Capture threads are detached and may still be finishing while the process exits, so the
// lock and condition they signal on are never destroyed.
std::mutex& g_threads_mu = *new std::mutex;
std::condition_variable& g_threads_cv = *new std::condition_variable;
int g_threads = 0;
std::atomic<bool> g_shuttingDown{false};

// The streams of the last two-device recording, while its thread holds them open.
std::mutex g_streams_mu;
PaStream* g_micStream = nullptr;
PaStream* g_sysStream = nullptr;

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
  console::CleanPrint(line);
  if (!retire(rec)) return;
  markStopped(*rec, Clock::now());
  protocol::BroadcastRecordingStop();
  protocol::BroadcastError(line);
}

// A device that stops delivering ends the recording as a stop press would, and what was
// recorded is answered: the user sees it at once instead of a recording that no longer runs.
void deviceFailed(const std::shared_ptr<Recording>& rec, const std::string& device,
                  const std::string& error) {
  if (!retire(rec)) return;
  markStopped(*rec, Clock::now());
  live::StopMeters();
  protocol::BroadcastRecordingStop();
  protocol::BroadcastError(base::Sprintf(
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

// One open input stream and where its samples go. The recording's length is measured from
// the moment the stream started: at the stop, the stream is read on until it has delivered
// the audio up to the press, and what it delivered after the press is left out.
struct Input {
  PaStream* stream = nullptr;
  SampleSink* sink = nullptr;
  const char* readError = nullptr;  // console line of a failed read
  std::string device;
  Clock::time_point started, lastSamples;
  size_t got = 0;
  bool ended = false;  // no more reads: the stop's audio is complete, or the device failed
  std::chrono::milliseconds drainLimit{0};  // how long the device may still owe audio

  void Started() {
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
      if (in->got >= limit) {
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
          want = std::min(want, limit - in->got);
        } else if (want < static_cast<size_t>(kChunkSamples)) {
          want = 0;
        }
      }
      if (want > 0) {
        err = Pa_ReadStream(in->stream, buf.data(), static_cast<unsigned long>(want));
        noteOverflow(err);
        if (!readFailed(err)) {
          in->sink->Append(buf.data(), want);
          in->got += want;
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

bool chooseSingleDevice(const std::shared_ptr<Recording>& rec, DeviceRecord& dev) {
  if (auto mic = internal::SelectedMicrophone()) {
    dev = *mic;
    console::CleanPrintf("🎤 Используем микрофон: %s", dev.Name.c_str());
  } else if (auto sys = internal::SelectedSystemAudio()) {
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
      return false;
    }
    dev = *def;
  }
  return true;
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

void announce(const std::shared_ptr<Recording>& rec, RecordingSinks sinks) {
  {
    std::lock_guard lock(rec->mu);
    rec->sinks = sinks;
  }
  internal::AnnounceRecording(sinks);
}

void runSingle(const std::shared_ptr<Recording>& rec) {
  DeviceRecord dev;
  if (!chooseSingleDevice(rec, dev)) return;
  auto sink = std::make_shared<SampleSink>("", dev.Name);
  announce(rec, {{sink}});

  Input in;
  in.sink = sink.get();
  in.device = dev.Name;
  in.readError = "❌ Ошибка чтения аудио: %s";
  if (PaError err = openStream(dev, &in.stream); err != paNoError) {
    return failCapture(rec, std::string("❌ Ошибка открытия аудио потока: ") + paText(err));
  }
  if (PaError err = startStream(in.stream); err != paNoError) {
    failCapture(rec, std::string("❌ Ошибка запуска аудио потока: ") + paText(err));
    closeStream(in.stream);
    return;
  }
  in.Started();
  pump(*rec, {&in}, [&](Input& failed, const std::string& why) {
    deviceFailed(rec, failed.device, why);
  });
  finish(*rec);
  stopStream(in.stream);
  closeStream(in.stream);
}

void runDual(const std::shared_ptr<Recording>& rec, const DeviceRecord& mic,
             const DeviceRecord& sys) {
  console::CleanPrintf("🎤🔊 Запись с двух устройств: микрофон (%s) + системное аудио (%s)",
                       mic.Name.c_str(), sys.Name.c_str());
  auto micSink = std::make_shared<SampleSink>("microphone", mic.Name);
  auto sysSink = std::make_shared<SampleSink>("system_audio", sys.Name);
  announce(rec, {{micSink, sysSink}});

  Input micIn, sysIn;
  micIn.sink = micSink.get();
  micIn.device = mic.Name;
  micIn.readError = "❌ Ошибка чтения с микрофона: %s";
  sysIn.sink = sysSink.get();
  sysIn.device = sys.Name;
  sysIn.readError = "❌ Ошибка чтения системного аудио: %s";
  bool micStarted = false, sysStarted = false;
  // Whatever got opened or started is released in this order on every way out.
  auto release = [&] {
    if (sysStarted) stopStream(sysIn.stream);
    if (micStarted) stopStream(micIn.stream);
    std::lock_guard lock(g_streams_mu);
    if (sysIn.stream) closeStream(sysIn.stream);
    if (micIn.stream) closeStream(micIn.stream);
    if (g_sysStream == sysIn.stream) g_sysStream = nullptr;
    if (g_micStream == micIn.stream) g_micStream = nullptr;
  };

  if (PaError err = openStream(mic, &micIn.stream); err != paNoError) {
    micIn.stream = nullptr;
    failCapture(rec, std::string("❌ Ошибка открытия потока микрофона: ") + paText(err));
    return release();
  }
  if (PaError err = openStream(sys, &sysIn.stream); err != paNoError) {
    sysIn.stream = nullptr;
    failCapture(rec, std::string("❌ Ошибка открытия потока системного аудио: ") + paText(err));
    return release();
  }
  {
    std::lock_guard lock(g_streams_mu);
    g_micStream = micIn.stream;
    g_sysStream = sysIn.stream;
  }
  if (PaError err = startStream(micIn.stream); err != paNoError) {
    failCapture(rec, std::string("❌ Ошибка запуска потока микрофона: ") + paText(err));
    return release();
  }
  micIn.Started();
  micStarted = true;
  if (PaError err = startStream(sysIn.stream); err != paNoError) {
    failCapture(rec, std::string("❌ Ошибка запуска потока системного аудио: ") + paText(err));
    return release();
  }
  sysIn.Started();
  sysStarted = true;
  console::CleanPrint("✅ Оба аудио потока запущены");

  pump(*rec, {&micIn, &sysIn}, [&](Input& failed, const std::string& why) {
    deviceFailed(rec, failed.device, why);
  });
  console::CleanPrint("✅ Запись с двух устройств завершена");
  finish(*rec);
  release();
}

void runStream(std::shared_ptr<Recording> rec) {
  bool turn;
  {
    std::unique_lock lock(g_turnMu);
    g_turnCv.wait(lock, [&] { return !g_streamsBusy || rec->Stopped(); });
    turn = !g_streamsBusy;
    if (turn) g_streamsBusy = true;
  }
  if (turn) {
    auto mic = internal::SelectedMicrophone();
    auto sys = internal::SelectedSystemAudio();
    if (mic && sys) {
      runDual(rec, *mic, *sys);
    } else {
      runSingle(rec);
    }
    std::lock_guard lock(g_turnMu);
    g_streamsBusy = false;
    g_turnCv.notify_all();
  }
  // A recording stopped before it got the device, or one that never opened it, has no more
  // samples coming.
  finish(*rec);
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
  {
    std::lock_guard lock(g_currentMu);
    g_current = rec;
    st.SetRecording(true);
  }
  protocol::BroadcastRecordingStart();
  {
    std::lock_guard lock(g_threads_mu);
    g_threads++;
  }
  std::thread(runStream, rec).detach();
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
