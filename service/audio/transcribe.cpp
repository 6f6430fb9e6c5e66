#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <thread>

#include "ai/client.h"
#include "ai/transcription.h"
#include "audio/audio.h"
#include "base/text.h"
#include "config/config.h"
#include "console/console.h"

namespace audio {
namespace {

double seconds(size_t samples) { return static_cast<double>(samples) / kSampleRate; }

// Console lines of a transcription that runs beside another one: kept back and printed in the
// order a one-after-the-other run would print them, so two sources' lines never interleave.
struct Line {
  std::string text;
  bool debugOnly;
};
thread_local std::vector<Line>* t_heldLines = nullptr;

void say(std::string text, bool debugOnly = false) {
  if (t_heldLines) {
    t_heldLines->push_back({std::move(text), debugOnly});
  } else {
    console::CleanPrint(text, debugOnly);
  }
}

void printHeld(const std::vector<Line>& lines) {
  for (const Line& l : lines) console::CleanPrint(l.text, l.debugOnly);
}

std::vector<float> join(const config::AudioBuffer& chunks) {
  std::vector<float> out;
  size_t n = 0;
  for (const auto& c : chunks) n += c.size();
  out.reserve(n);
  for (const auto& c : chunks) out.insert(out.end(), c.begin(), c.end());
  return out;
}

// A temporary file that is removed when this goes out of scope, whatever happened.
struct TempFile {
  std::string path;
  ~TempFile() {
    if (!path.empty()) unlink(path.c_str());
  }
};

// Creates audio_<random>.wav in the temporary directory, exclusively and readable by the owner
// only: the recording is the user's speech.
base::Error createTempWAV(TempFile& file) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return base::Error::New(ec.message());
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 100; attempt++) {
    std::string path =
        (dir / ("audio_" + std::to_string(static_cast<uint32_t>(rng())) + ".wav")).string();
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      close(fd);
      file.path = path;
      return {};
    }
    if (errno != EEXIST) return base::Error::New(path + ": " + std::strerror(errno));
  }
  return base::Error::New("no free name for a temporary file in " + dir.string());
}

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};

base::Result<std::string> transcribeWithOpenAI(const std::vector<float>& samples,
                                               const std::string& prompt) {
  auto start = std::chrono::steady_clock::now();
  TempFile tmp;
  if (base::Error err = createTempWAV(tmp)) {
    return base::Error::Wrap("ошибка создания временного файла", err);
  }
  if (base::Error err = SaveAudioToWAV(samples, tmp.path)) {
    return base::Error::Wrap("ошибка сохранения аудио", err);
  }
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(tmp.path.c_str(), "rb"));
  if (!file) {
    return base::Error::Wrap("ошибка открытия файла",
                             base::Error::New(tmp.path + ": " + std::strerror(errno)));
  }
  std::shared_ptr<const ai::Client> client = ai::GetClient();
  if (!client) return base::Error::New(ai::ReportUnusableClient());

  const auto cfg = config::Get();
  std::string name = std::filesystem::path(tmp.path).filename().string();
  base::Result<std::string> text =
      ai::CreateTranscription(*client, file.get(), name, cfg->OpenAIWhisperModel, prompt);
  if (!text.ok()) {
    if (cfg->TranscriptionFallbackLocal) {
      say("⚠️ Ошибка OpenAI транскрибации, переключаемся на локальную модель...");
      return ErrLocalTranscription();
    }
    return base::Error::Wrap("ошибка OpenAI транскрибации", text.error());
  }
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  say(base::Sprintf("✅ OpenAI транскрибация завершена за %.1f сек", took), true);
  return text;
}

std::string lowerASCII(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) {
    return static_cast<char>(c < 0x80 ? std::tolower(c) : c);
  });
  // The one letter outside ASCII whose lower case is an ASCII letter of a filler phrase: the
  // Kelvin sign lowers to "k" ("OK").
  for (size_t at; (at = s.find("\xE2\x84\xAA")) != std::string::npos;) s.replace(at, 3, "k");
  return s;
}

}  // namespace

const base::Error& ErrLocalTranscription() {
  static const base::Error err = base::Error::New(
      "локальная транскрибация не реализована: в этой сборке нет локальной модели "
      "распознавания речи. Используйте 'openai' провайдер");
  return err;
}

base::Result<std::string> TranscribeAudio(const std::vector<float>& samples) {
  return TranscribeAudio(samples, "");
}

base::Result<std::string> TranscribeAudio(const std::vector<float>& samples,
                                          const std::string& prompt) {
  if (samples.empty()) return base::Error::New("пустые аудио данные");
  say(base::Sprintf("🎤 Транскрибация аудио (%.1f сек)...", seconds(samples.size())), true);
  const std::string provider = config::Get()->TranscriptionProvider;
  if (provider == "local") return ErrLocalTranscription();
  if (provider != "openai") {
    say(base::Sprintf("⚠️ Неизвестный провайдер транскрибации: %s, используем OpenAI",
                      provider.c_str()));
  }
  return transcribeWithOpenAI(samples, prompt);
}

SeparateTranscriptionResult TranscribeSeparateAudio(const config::AudioBuffer& microphone,
                                                    const config::AudioBuffer& system) {
  std::vector<float> mic = join(microphone);
  std::vector<float> sys = join(system);
  SeparateTranscriptionResult r;
  r.MicrophoneDuration = seconds(mic.size());
  r.SystemAudioDuration = seconds(sys.size());
  console::DebugPrintf("🎤 Транскрибация микрофона (%.1f сек) и системного звука (%.1f сек)...",
                       r.MicrophoneDuration, r.SystemAudioDuration);
  // The two uploads go out together: the wait after the stop is the longer one, not the sum.
  struct Outcome {
    std::optional<base::Result<std::string>> text;
    std::vector<Line> lines;
  };
  auto transcribe = [](const std::vector<float>& samples, Outcome& out) {
    if (samples.empty()) return;
    t_heldLines = &out.lines;
    out.text = TranscribeAudio(samples);
    t_heldLines = nullptr;
  };
  Outcome micOut, sysOut;
  std::thread micThread;
  if (!mic.empty() && !sys.empty()) {
    micThread = std::thread(transcribe, std::cref(mic), std::ref(micOut));
  } else {
    transcribe(mic, micOut);
  }
  transcribe(sys, sysOut);
  if (micThread.joinable()) micThread.join();

  printHeld(micOut.lines);
  if (micOut.text) {
    if (!micOut.text->ok()) {
      console::CleanPrintf("⚠️ Ошибка транскрибации микрофона: %s",
                           micOut.text->error().message().c_str());
    } else {
      r.MicrophoneText = micOut.text->value();
      console::DebugPrintf("✅ Микрофон: %s", r.MicrophoneText.c_str());
    }
  }
  printHeld(sysOut.lines);
  if (sysOut.text) {
    if (!sysOut.text->ok()) {
      console::CleanPrintf("⚠️ Ошибка транскрибации системного звука: %s",
                           sysOut.text->error().message().c_str());
    } else {
      r.SystemAudioText = sysOut.text->value();
      console::DebugPrintf("✅ Системный звук: %s", r.SystemAudioText.c_str());
    }
  }
  return r;
}

std::string filterMeaninglessText(const std::string& text) {
  if (text.empty()) return "";
  std::string_view trimmed = base::TrimSpace(text);
  static constexpr std::array<std::string_view, 17> kFillers = {
      "you", "thank you", "thanks", "uh", "um", "hmm", "ah", "oh", "yeah",
      "yes", "no",  "okay",      "ok",     ".",  "...", "?",  "!",
  };
  std::string lowered = lowerASCII(std::string(trimmed));
  if (std::find(kFillers.begin(), kFillers.end(), lowered) != kFillers.end()) return "";
  if (trimmed.size() >= 3) return text;
  return "";
}

}  // namespace audio
