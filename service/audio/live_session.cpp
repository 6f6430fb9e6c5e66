#include "audio/live_session.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "audio/level.h"
#include "audio/live_transcriber.h"
#include "base/text.h"
#include "config/config.h"
#include "console/console.h"
#include "protocol/message.h"

namespace audio::live {
namespace {

// "A few times a second": often enough for a meter to look alive, rare enough to cost nothing.
constexpr std::chrono::milliseconds kLevelPeriod{200};

double tenths(double v) { return std::round(v * 10) / 10; }

protocol::Json sourceMetadata(const std::string& label, const std::string& device) {
  protocol::Json m = protocol::Json::object();
  m["source"] = label;
  m["device"] = device;
  return m;
}

}  // namespace

struct Session::Impl {
  struct Source {
    bool present = false;
    std::string label, device;
    LevelMeter meter;
    bool fresh = false;  // a level not yet sent
    bool silenceDue = false;
    bool finished = false;
    std::unique_ptr<LiveTranscriber> transcriber;
  };

  bool transcribe;
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  bool meterStarted = false;
  Source sources[kSlots];

  // Held while levels go out, so that once StopMeter returns none follows the recording's end
  // on the wire. Taken before `mu`.
  std::mutex sendMu;

  // Sends levels and notices until the recording stops. Detached and holding the session's
  // state, so a session that is dropped never waits for it.
  static void meter(std::shared_ptr<Impl> self) {
    for (;;) {
      std::vector<protocol::Message> out;
      std::vector<std::string> lines;
      std::lock_guard send(self->sendMu);
      {
        std::unique_lock lk(self->mu);
        self->cv.wait_for(lk, kLevelPeriod, [&] { return self->stopped; });
        if (self->stopped) return;
        for (Source& s : self->sources) {
          if (!s.present) continue;
          if (s.fresh) {
            s.fresh = false;
            protocol::Message m = protocol::NewBroadcast("audio_level");
            m.Metadata = sourceMetadata(s.label, s.device);
            m.Metadata["rms_db"] = tenths(s.meter.RmsDb());
            m.Metadata["peak_db"] = tenths(s.meter.PeakDb());
            out.push_back(std::move(m));
          }
          if (s.silenceDue) {
            s.silenceDue = false;
            std::string text = base::Sprintf(
                "🔇 С устройства «%s» нет звука уже %.0f секунды: проверьте, что оно не "
                "выключено и в него идёт звук",
                s.device.c_str(), kSilenceNoticeSeconds);
            protocol::Message m = protocol::NewBroadcast("audio_silence", text);
            m.Metadata = sourceMetadata(s.label, s.device);
            out.push_back(std::move(m));
            lines.push_back(text);
          }
        }
      }
      for (const std::string& line : lines) console::CleanPrint(line);
      protocol::BroadcastBatch batch;
      for (protocol::Message& m : out) protocol::Broadcast(std::move(m));
    }
  }
};

Session::Session(bool transcribe) : impl_(std::make_shared<Impl>()) {
  impl_->transcribe = transcribe;
}

Session::~Session() { StopMeter(); }

void Session::AddSource(int slot, const std::string& label, const std::string& device) {
  if (slot < 0 || slot >= kSlots) return;
  std::lock_guard lk(impl_->mu);
  Impl::Source& s = impl_->sources[slot];
  s.present = true;
  s.label = label;
  s.device = device;
  if (!impl_->transcribe) return;
  auto upload = [](const std::vector<float>& samples, const std::string& prompt) {
    return TranscribeAudio(samples, prompt);
  };
  auto progress = [label, device](const std::string& soFar) {
    protocol::Message m = protocol::NewBroadcast("live_transcript", soFar);
    m.Metadata = sourceMetadata(label, device);
    protocol::Broadcast(std::move(m));
  };
  s.transcriber = std::make_unique<LiveTranscriber>(upload, progress);
}

void Session::Feed(int slot, const float* samples, size_t n) {
  if (slot < 0 || slot >= kSlots) return;
  LiveTranscriber* transcriber;
  {
    std::lock_guard lk(impl_->mu);
    Impl::Source& s = impl_->sources[slot];
    if (!s.present) return;
    if (s.meter.Feed(samples, n)) s.silenceDue = true;
    s.fresh = true;
    // Started with the first samples, not when the recording is announced: that is just
    // before its device opens, which should not wait for a thread to start.
    if (!impl_->meterStarted && !impl_->stopped) {
      impl_->meterStarted = true;
      std::thread(Impl::meter, impl_).detach();
    }
    transcriber = s.transcriber.get();
  }
  // The transcriber lives as long as the session, and only the capture thread feeds it.
  if (transcriber) transcriber->Feed(samples, n);
}

void Session::StopMeter() {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->cv.notify_all();
  }
  // Waits out a batch of levels being sent right now.
  std::lock_guard send(impl_->sendMu);
}

void Session::SourceFinished(int slot) {
  bool all = true;
  {
    std::lock_guard lk(impl_->mu);
    if (slot >= 0 && slot < kSlots) impl_->sources[slot].finished = true;
    for (const Impl::Source& s : impl_->sources) all = all && (!s.present || s.finished);
  }
  if (all) StopMeter();
}

bool Session::Transcribes(int slot) const {
  if (slot < 0 || slot >= kSlots) return false;
  std::lock_guard lk(impl_->mu);
  return impl_->sources[slot].transcriber != nullptr;
}

std::optional<base::Result<std::string>> Session::Finish(int slot,
                                                         const std::vector<float>& all) {
  if (slot < 0 || slot >= kSlots) return std::nullopt;
  LiveTranscriber* transcriber;
  {
    std::lock_guard lk(impl_->mu);
    transcriber = impl_->sources[slot].transcriber.get();
  }
  if (!transcriber) return std::nullopt;
  return transcriber->Finish(all);
}

namespace {

// Sessions of recordings not yet answered, by their first sink. A recording that is never
// answered (the service shut down first) leaves its session here until a few newer ones push
// it out.
constexpr size_t kKeptSessions = 4;
std::mutex g_mu;
std::vector<std::pair<const SampleSink*, std::shared_ptr<Session>>> g_sessions;

// A one-device recording is labelled by the role its device was chosen for.
std::string singleLabel(const std::string& device) {
  if (SelectedMicrophoneName().empty() && !device.empty() && SelectedSystemAudioName() == device) {
    return "system_audio";
  }
  return "microphone";
}

void onRecording(const RecordingSinks& recording) {
  if (recording.sinks.empty()) return;
  auto session = std::make_shared<Session>(config::Get()->VoiceLiveTranscription);
  for (size_t i = 0; i < recording.sinks.size() && i < static_cast<size_t>(kSlots); i++) {
    const std::shared_ptr<SampleSink>& sink = recording.sinks[i];
    const int slot = static_cast<int>(i);
    std::string label = sink->source().empty() ? singleLabel(sink->device()) : sink->source();
    session->AddSource(slot, label, sink->device());
    sink->AddObserver({[session, slot](const float* samples, size_t n, size_t) {
                         session->Feed(slot, samples, n);
                       },
                       [session, slot](size_t) { session->SourceFinished(slot); }});
  }
  std::lock_guard lk(g_mu);
  g_sessions.emplace_back(recording.sinks.front().get(), std::move(session));
  if (g_sessions.size() > kKeptSessions) g_sessions.erase(g_sessions.begin());
}

}  // namespace

void Install() { OnRecordingStarted(onRecording); }

std::shared_ptr<Session> ForRecording(const RecordingSinks& recording) {
  if (recording.sinks.empty()) return nullptr;
  std::lock_guard lk(g_mu);
  for (auto it = g_sessions.begin(); it != g_sessions.end(); ++it) {
    if (it->first != recording.sinks.front().get()) continue;
    std::shared_ptr<Session> session = std::move(it->second);
    g_sessions.erase(it);
    return session;
  }
  return nullptr;
}

void StopMeters() {
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lk(g_mu);
    for (const auto& entry : g_sessions) sessions.push_back(entry.second);
  }
  for (const auto& session : sessions) session->StopMeter();
}

SeparateTranscriptionResult TranscribeSeparate(Session& session, const std::vector<float>& mic,
                                               const std::vector<float>& sys) {
  SeparateTranscriptionResult r;
  r.MicrophoneDuration = static_cast<double>(mic.size()) / kSampleRate;
  r.SystemAudioDuration = static_cast<double>(sys.size()) / kSampleRate;
  console::DebugPrintf("🎤 Транскрибация микрофона (%.1f сек) и системного звука (%.1f сек)...",
                       r.MicrophoneDuration, r.SystemAudioDuration);
  auto transcribe = [&session](int slot, const std::vector<float>& all) {
    std::optional<base::Result<std::string>> live = session.Finish(slot, all);
    return live ? *live : TranscribeAudio(all);
  };
  // Both at once: the stop waits for the slower source, not for the sum of the two.
  std::optional<std::future<base::Result<std::string>>> sysText;
  if (!sys.empty()) sysText = std::async(std::launch::async, transcribe, 1, std::cref(sys));
  if (!mic.empty()) {
    base::Result<std::string> text = transcribe(0, mic);
    if (!text.ok()) {
      console::CleanPrintf("⚠️ Ошибка транскрибации микрофона: %s",
                           text.error().message().c_str());
    } else {
      r.MicrophoneText = text.value();
      console::DebugPrintf("✅ Микрофон: %s", r.MicrophoneText.c_str());
    }
  }
  if (sysText) {
    base::Result<std::string> text = sysText->get();
    if (!text.ok()) {
      console::CleanPrintf("⚠️ Ошибка транскрибации системного звука: %s",
                           text.error().message().c_str());
    } else {
      r.SystemAudioText = text.value();
      console::DebugPrintf("✅ Системный звук: %s", r.SystemAudioText.c_str());
    }
  }
  return r;
}

}  // namespace audio::live
