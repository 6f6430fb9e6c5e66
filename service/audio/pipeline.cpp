#include <algorithm>
#include <optional>
#include <thread>

#include "ai/client.h"
#include "audio/audio.h"
#include "audio/capture_internal.h"
#include "audio/echo_guard.h"
#include "audio/live_session.h"
#include "audio/sample_sink.h"
#include "base/text.h"
#include "config/config.h"
#include "console/console.h"
#include "context/context.h"
#include "protocol/message.h"

namespace audio {
namespace {

struct Recorded {
  config::AudioBuffer mix, microphone, system;
};

// The recording's chunks as the question uses them: one device's, or both sources' with their
// mix (the mix tells whether anything was recorded at all).
Recorded takeRecorded(const RecordingSinks& recording) {
  Recorded r;
  if (recording.sinks.size() == 1) {
    r.mix = recording.sinks[0]->Chunks();
  } else if (recording.sinks.size() == 2) {
    r.microphone = recording.sinks[0]->Chunks();
    r.system = recording.sinks[1]->Chunks();
    // Both sources are read period by period, so they hold the same number of chunks; after a
    // failing device one may be a period short, and the mix covers what both have.
    size_t n = std::min(r.microphone.size(), r.system.size());
    for (size_t c = 0; c < n; c++) {
      const auto& m = r.microphone[c];
      const auto& y = r.system[c];
      config::AudioChunk mix(std::min(m.size(), y.size()));
      for (size_t i = 0; i < mix.size(); i++) mix[i] = MixSample(m[i], y[i]);
      r.mix.push_back(std::move(mix));
    }
    if (r.mix.empty() && (!r.microphone.empty() || !r.system.empty())) {
      r.mix = r.microphone.empty() ? r.system : r.microphone;
    }
  }
  return r;
}

size_t samplesIn(const config::AudioBuffer& chunks) {
  size_t n = 0;
  for (const auto& c : chunks) n += c.size();
  return n;
}

std::vector<float> join(const config::AudioBuffer& chunks) {
  std::vector<float> out;
  for (const auto& c : chunks) out.insert(out.end(), c.begin(), c.end());
  return out;
}

void sourceError(const char* source, const base::Error& err) {
  protocol::BroadcastError(
      base::Sprintf("Ошибка AI (%s): %s", source, err.message().c_str()));
}

// One source's question, answered on its own thread beside the other source's.
void processSingleStream(const std::string& prompt, const std::string& text, const char* source) {
  config::State& st = config::GetState();
  if (!text.empty()) {
    console::HighlightQuestionType("voice", base::Sprintf("[%s] %s", source, text.c_str()));
    console::DebugPrintf("🤖 Отправляем в ИИ (%s)...", source);
    protocol::BroadcastStreamStartWithSourceAndHotkey(source, text, st.GetCurrentHotkey());
    auto messages = context::PrepareMessagesForAPI(prompt, text);
    st.SetGenerating(true);

    auto opened = ai::SendChatRequest(messages);
    if (!opened.ok()) {
      console::CleanPrintf("❌ Ошибка отправки запроса (%s): %s", source,
                           opened.error().message().c_str());
      sourceError(source, opened.error());
    } else {
      std::unique_ptr<ai::ChatStream> stream = std::move(opened.value());
      std::string answer;
      for (;;) {
        // The stream takes a pending stop itself, before each read and while waiting on the
        // network; only one of the two readers can take one stop.
        base::Result<ai::ChatChunk> next = stream->Recv();
        if (next.ok()) {
          if (!next->HasChoice) continue;
          answer += next->Content;
          protocol::BroadcastStreamChunkWithSource(source, next->Content);
          continue;
        }
        const base::Error& err = next.error();
        if (err.Is(ai::ErrGenerationStopped())) {
          console::CleanPrintf("⏹️ Генерация остановлена пользователем (%s)", source);
          protocol::BroadcastStreamCompleteWithSource(source, answer);
        } else if (err.Is(ai::ErrStreamEnd())) {
          protocol::BroadcastStreamCompleteWithSource(source, answer);
          context::AddToHistory(text, answer);
          console::DebugPrintf("✅ Ответ получен (%s)", source);
        } else {
          console::CleanPrintf("❌ Ошибка получения ответа (%s): %s", source,
                               err.message().c_str());
          sourceError(source, err);
        }
        break;
      }
    }
  }
  ai::ResetGenerationFlags();
}

void processSeparateAudioStreams(const std::string& prompt, const config::AudioBuffer& microphone,
                                 const config::AudioBuffer& system, live::Session* live) {
  config::GetState().ResetStopEvent();
  console::CleanPrint("🎤🔊 Обрабатываем раздельные аудио потоки...", true);
  // Live: only what the pieces left is uploaded now.
  SeparateTranscriptionResult r =
      live && (live->Transcribes(0) || live->Transcribes(1))
          ? live::TranscribeSeparate(*live, join(microphone), join(system))
          : TranscribeSeparateAudio(microphone, system);
  std::string mic = filterMeaninglessText(r.MicrophoneText);
  std::string sys = filterMeaninglessText(r.SystemAudioText);
  // Both transcripts cover the same recording, so they overlap in time; a microphone that
  // says what the speakers said heard the speakers, not the user.
  const double micSeconds = static_cast<double>(samplesIn(microphone)) / kSampleRate;
  const double sysSeconds = static_cast<double>(samplesIn(system)) / kSampleRate;
  if (!mic.empty() && IsEcho({mic, 0, micSeconds}, {sys, 0, sysSeconds})) {
    console::CleanPrintf("🔁 Микрофон повторяет системный звук (эхо динамиков), не отвечаем: %s",
                         mic.c_str());
    if (protocol::HasBroadcastSink()) {
      protocol::Message m = protocol::NewBroadcast("separate_transcription");
      m.Metadata = protocol::SeparateTranscriptionMetadata("", sys);
      m.Metadata["microphone_echo"] = mic;
      protocol::Broadcast(std::move(m));
    }
    mic.clear();
    r.MicrophoneText.clear();
  } else {
    protocol::BroadcastSeparateTranscription(mic, sys);
  }
  // The flags are cleared before the answers start, so this never touches theirs.
  ai::ResetGenerationFlags();

  if (!mic.empty()) {
    console::CleanPrint("🎤 Обрабатываем микрофон...", true);
    std::thread(processSingleStream, prompt, mic, "microphone").detach();
  } else if (!r.MicrophoneText.empty()) {
    console::CleanPrint(
        "⚠️ Микрофон: распознан только шум или бессмысленный текст, пропускаем отправку в ИИ",
        true);
  }
  if (!sys.empty()) {
    console::CleanPrint("🔊 Обрабатываем системный звук...", true);
    std::thread(processSingleStream, prompt, sys, "system_audio").detach();
  } else if (!r.SystemAudioText.empty()) {
    console::CleanPrint(
        "⚠️ Системный звук: распознан только шум или бессмысленный текст, пропускаем отправку "
        "в ИИ",
        true);
  }
  if (mic.empty() && sys.empty()) {
    console::ReportFailure("⚠️ Не удалось распознать речь ни с одного источника");
  }
}

void answerSingle(const std::string& prompt, const config::AudioBuffer& chunks,
                  live::Session* live) {
  config::State& st = config::GetState();
  std::vector<float> samples = join(chunks);
  std::optional<base::Result<std::string>> liveText;
  if (live) liveText = live->Finish(0, samples);
  base::Result<std::string> text = liveText ? std::move(*liveText) : TranscribeAudio(samples);
  if (!text.ok()) {
    console::ReportFailure(
        base::Sprintf("❌ Ошибка транскрибации: %s", text.error().message().c_str()));
    return;
  }
  const std::string& question = text.value();
  if (question.empty()) {
    console::ReportFailure("⚠️ Не удалось распознать речь");
    return;
  }
  st.SetCurrentQuestionType("voice");
  console::HighlightQuestionType("voice", question);
  console::CleanPrint("🤖 Отправляем в ИИ...", true);
  protocol::BroadcastStreamStartWithHotkey("voice", question, st.GetCurrentHotkey());
  auto messages = context::PrepareMessagesForAPI(prompt, question);
  if (ai::AnswerAndStore(messages, [&](const std::string& answer) {
        context::AddToHistory(question, answer);
      })) {
    console::ShowPromptForNextQuestion();
  }
}

}  // namespace

namespace internal {

void processAndRespond(const std::string& prompt, const RecordingSinks& recording) {
  config::GetState().ResetStopEvent();
  Recorded rec = takeRecorded(recording);
  std::shared_ptr<live::Session> live = live::ForRecording(recording);
  if (rec.mix.empty()) {
    console::ReportFailure("⚠️ Нет аудио данных для обработки");
    return;
  }
  if (prompt.empty()) {
    console::ReportFailure("⚠️ Пустой промпт для обработки");
    return;
  }
  console::CleanPrint("🎤 Обрабатываем голосовой запрос...", true);
  if (!rec.microphone.empty() || !rec.system.empty()) {
    // Resets the flags itself, before its answers start.
    processSeparateAudioStreams(prompt, rec.microphone, rec.system, live.get());
    return;
  }
  answerSingle(prompt, rec.mix, live.get());
  ai::ResetGenerationFlags();
}

}  // namespace internal
}  // namespace audio
