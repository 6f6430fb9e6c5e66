#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "audio/audio.h"
#include "audio/capture_internal.h"
#include "audio/catalogue.h"
#include "base/text.h"
#include "config/config.h"
#include "console/console.h"
#include "protocol/message.h"

namespace audio {
namespace {

using internal::DeviceRecord;

// Every start and every stop begins a new generation. A capture thread works for the
// generation it was started in: once that has passed it appends nothing more and ends after
// its current read. This keeps a period still being read at the stop out of the question, and
// a quick stop-and-start from ever having two threads feed one recording.
std::atomic<uint64_t> g_generation{0};

// Capture threads still running, so shutdown can wait for them to release their streams.
// Capture threads are detached and may still be finishing while the process exits, so the
// lock and condition they signal on are never destroyed.
std::mutex& g_threads_mu = *new std::mutex;
std::condition_variable& g_threads_cv = *new std::condition_variable;
int g_threads = 0;

// The streams of the last two-device recording, while its thread holds them open.
std::mutex g_streams_mu;
PaStream* g_micStream = nullptr;
PaStream* g_sysStream = nullptr;

const char* paText(PaError err) { return Pa_GetErrorText(err); }

bool current(uint64_t gen) {
  return g_generation.load() == gen && config::GetState().IsRecording();
}

// A capture that could not start: the flag goes down, and the page, which was told that a
// recording started, hears that it ended and why.
void failCapture(uint64_t gen, const std::string& line) {
  console::CleanPrint(line);
  if (g_generation.load() != gen) return;
  config::GetState().SetRecording(false);
  protocol::BroadcastRecordingStop();
  protocol::BroadcastError(line);
}

PaError openStream(const DeviceRecord& dev, PaStream** stream) {
  PaStreamParameters in{};
  in.device = dev.LibraryIndex;
  in.channelCount = 1;
  in.sampleFormat = paFloat32;
  in.suggestedLatency = dev.DefaultLowInputLatency;
  in.hostApiSpecificStreamInfo = nullptr;
  return Pa_OpenStream(stream, &in, nullptr, kSampleRate, kChunkSamples, paNoFlag, nullptr,
                       nullptr);
}

// A read that lost input before it (the machine was too busy to keep up) still delivers a
// whole period; the recording goes on.
bool readFailed(PaError err) { return err != paNoError && err != paInputOverflowed; }

void noteOverflow(PaError err) {
  if (err == paInputOverflowed) {
    console::CleanPrint("⚠️ Часть звука потеряна: система не успевала читать устройство", true);
  }
}

void runSingle(uint64_t gen) {
  DeviceRecord dev;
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
      return failCapture(gen, "❌ Ошибка получения устройства по умолчанию: " + err.message());
    }
    dev = *def;
  }

  PaStream* stream = nullptr;
  if (PaError err = openStream(dev, &stream); err != paNoError) {
    return failCapture(gen, std::string("❌ Ошибка открытия аудио потока: ") + paText(err));
  }
  if (PaError err = Pa_StartStream(stream); err != paNoError) {
    failCapture(gen, std::string("❌ Ошибка запуска аудио потока: ") + paText(err));
    Pa_CloseStream(stream);
    return;
  }
  config::State& st = config::GetState();
  std::vector<float> buf(kChunkSamples);
  while (current(gen)) {
    PaError err = Pa_ReadStream(stream, buf.data(), kChunkSamples);
    if (readFailed(err)) {
      console::CleanPrintf("❌ Ошибка чтения аудио: %s", paText(err));
      break;
    }
    noteOverflow(err);
    std::lock_guard lock(st.bufferLock);
    if (g_generation.load() != gen) break;
    st.AudioBuf.push_back(buf);
  }
  Pa_StopStream(stream);
  Pa_CloseStream(stream);
}

void runDual(uint64_t gen, const DeviceRecord& mic, const DeviceRecord& sys) {
  console::CleanPrintf("🎤🔊 Запись с двух устройств: микрофон (%s) + системное аудио (%s)",
                       mic.Name.c_str(), sys.Name.c_str());
  PaStream* micStream = nullptr;
  PaStream* sysStream = nullptr;
  bool micStarted = false, sysStarted = false;
  // Whatever got opened or started is released in this order on every way out.
  auto release = [&] {
    if (sysStarted) Pa_StopStream(sysStream);
    if (micStarted) Pa_StopStream(micStream);
    std::lock_guard lock(g_streams_mu);
    if (sysStream) Pa_CloseStream(sysStream);
    if (micStream) Pa_CloseStream(micStream);
    if (g_sysStream == sysStream) g_sysStream = nullptr;
    if (g_micStream == micStream) g_micStream = nullptr;
  };

  if (PaError err = openStream(mic, &micStream); err != paNoError) {
    micStream = nullptr;
    failCapture(gen, std::string("❌ Ошибка открытия потока микрофона: ") + paText(err));
    return release();
  }
  if (PaError err = openStream(sys, &sysStream); err != paNoError) {
    sysStream = nullptr;
    failCapture(gen, std::string("❌ Ошибка открытия потока системного аудио: ") + paText(err));
    return release();
  }
  {
    std::lock_guard lock(g_streams_mu);
    g_micStream = micStream;
    g_sysStream = sysStream;
  }
  if (PaError err = Pa_StartStream(micStream); err != paNoError) {
    failCapture(gen, std::string("❌ Ошибка запуска потока микрофона: ") + paText(err));
    return release();
  }
  micStarted = true;
  if (PaError err = Pa_StartStream(sysStream); err != paNoError) {
    failCapture(gen, std::string("❌ Ошибка запуска потока системного аудио: ") + paText(err));
    return release();
  }
  sysStarted = true;
  console::CleanPrint("✅ Оба аудио потока запущены");

  config::State& st = config::GetState();
  std::vector<float> micBuf(kChunkSamples), sysBuf(kChunkSamples);
  while (current(gen)) {
    PaError err = Pa_ReadStream(micStream, micBuf.data(), kChunkSamples);
    if (readFailed(err)) {
      console::CleanPrintf("❌ Ошибка чтения с микрофона: %s", paText(err));
      break;
    }
    noteOverflow(err);
    err = Pa_ReadStream(sysStream, sysBuf.data(), kChunkSamples);
    if (readFailed(err)) {
      console::CleanPrintf("❌ Ошибка чтения системного аудио: %s", paText(err));
      break;
    }
    noteOverflow(err);
    std::vector<float> mix(kChunkSamples);
    for (int i = 0; i < kChunkSamples; i++) mix[i] = MixSample(micBuf[i], sysBuf[i]);
    std::lock_guard lock(st.bufferLock);
    if (g_generation.load() != gen) break;
    st.MicrophoneBuffer.push_back(micBuf);
    st.SystemAudioBuffer.push_back(sysBuf);
    st.AudioBuf.push_back(std::move(mix));
  }
  console::CleanPrint("✅ Запись с двух устройств завершена");
  release();
}

void runStream(uint64_t gen) {
  auto mic = internal::SelectedMicrophone();
  auto sys = internal::SelectedSystemAudio();
  if (mic && sys) {
    runDual(gen, *mic, *sys);
  } else {
    runSingle(gen);
  }
  std::lock_guard lock(g_threads_mu);
  g_threads--;
  g_threads_cv.notify_all();
}

}  // namespace

float MixSample(float microphone, float system) {
  return std::clamp((microphone + system) * 0.5f, -1.0f, 1.0f);
}

void StartCapture() {
  config::State& st = config::GetState();
  if (st.IsRecording()) {
    console::CleanPrint("ℹ️ Запись уже активна.");
    return;
  }
  console::CleanPrint("🎤 Начал запись звука...", true);
  st.SetRecording(true);
  uint64_t gen;
  {
    std::lock_guard lock(st.bufferLock);
    gen = ++g_generation;
    st.AudioBuf.clear();
    st.MicrophoneBuffer.clear();
    st.SystemAudioBuffer.clear();
  }
  protocol::BroadcastRecordingStart();
  {
    std::lock_guard lock(g_threads_mu);
    g_threads++;
  }
  std::thread(runStream, gen).detach();
  console::CleanPrint("✅ Идет запись звука. Для завершения записи нажми горячую клавишу снова");
}

void StopCapture(const std::string& prompt) {
  config::State& st = config::GetState();
  if (!st.IsRecording()) return;
  console::CleanPrint("🎤 Закончил запись звука...", true);
  st.SetRecording(false);
  {
    std::lock_guard lock(st.bufferLock);
    ++g_generation;
  }
  protocol::BroadcastRecordingStop();
  std::thread([prompt] { processAndRespond(prompt); }).detach();
}

namespace internal {

bool StopCaptureForShutdown(std::chrono::milliseconds wait) {
  {
    std::lock_guard lock(config::GetState().bufferLock);
    ++g_generation;
  }
  std::unique_lock lock(g_threads_mu);
  return g_threads_cv.wait_for(lock, wait, [] { return g_threads == 0; });
}

}  // namespace internal
}  // namespace audio
