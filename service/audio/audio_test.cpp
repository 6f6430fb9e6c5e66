#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <curl/curl.h>

#include <filesystem>

#include "ai/testing/ai_fixture.h"
#include "ai/transcription.h"
#include "audio/audio.h"
#include "audio/sample_sink.h"
#include "audio/catalogue.h"
#include "audio/quiet_stderr.h"
#include "config/config.h"

namespace audio {
namespace {

using internal::DeviceCatalogue;
using internal::DeviceRecord;

uint32_t u32(const std::string& b, size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8 |
         static_cast<uint8_t>(b[at + 2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}
int16_t s16(const std::string& b, size_t at) {
  return static_cast<int16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}

TEST(WavTest, HeaderOfOneSecond) {
  std::string wav = EncodeWAV(std::vector<float>(16000, 0.25f));
  ASSERT_EQ(wav.size(), 32044u);
  // Every header byte, in order: RIFF, 32036, WAVE, "fmt ", 16, PCM, mono, 16000, 32000, 2, 16,
  // data, 32000.
  const unsigned char kHeader[44] = {
      'R', 'I', 'F', 'F', 0x24, 0x7d, 0x00, 0x00, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
      0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x80, 0x3e, 0x00, 0x00, 0x00, 0x7d,
      0x00, 0x00, 0x02, 0x00, 0x10, 0x00, 'd', 'a', 't', 'a', 0x00, 0x7d, 0x00, 0x00};
  EXPECT_EQ(std::memcmp(wav.data(), kHeader, 44), 0);
  EXPECT_EQ(u32(wav, 4), 32036u);
  EXPECT_EQ(u32(wav, 40), 32000u);
  EXPECT_EQ(EncodeWAV({}).size(), 44u);
}

TEST(WavTest, SampleConversionTruncatesTowardZero) {
  const struct {
    float in;
    int16_t out;
  } kCases[] = {{1.0f, 32767}, {-1.0f, -32767}, {0.5f, 16383}, {0.0f, 0},
                {-0.5f, -16383}, {0.99999f, 32766}, {std::nanf(""), 0}};
  std::vector<float> samples;
  for (const auto& c : kCases) samples.push_back(c.in);
  std::string wav = EncodeWAV(samples);
  for (size_t i = 0; i < std::size(kCases); i++) {
    EXPECT_EQ(s16(wav, 44 + 2 * i), kCases[i].out) << "sample " << kCases[i].in;
  }
}

TEST(WavTest, SaveReportsAFileThatCannotBeCreated) {
  base::Error err = SaveAudioToWAV({0.1f}, "/nonexistent-dir/x.wav");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("/nonexistent-dir/x.wav"), std::string::npos);
}

TEST(MixTest, AveragesAndLimits) {
  const struct {
    float mic, sys, mix;
  } kCases[] = {{0.8f, 0.6f, 0.7f}, {-1.0f, -0.9f, -0.95f}, {1.5f, 1.0f, 1.0f},
                {-3.0f, -1.0f, -1.0f}, {0.0f, 0.0f, 0.0f}, {1.0f, -1.0f, 0.0f}};
  for (const auto& c : kCases) {
    EXPECT_NEAR(MixSample(c.mic, c.sys), c.mix, 1e-6) << c.mic << " + " << c.sys;
  }
}

TEST(SampleSinkTest, KeepsOrderTellsObserversAndFinishesOnce) {
  SampleSink sink("microphone", "default");
  std::vector<std::pair<size_t, size_t>> seen;  // (offset, count)
  std::vector<size_t> finished;
  sink.AddObserver({[&](const float*, size_t n, size_t off) { seen.push_back({off, n}); },
                    [&](size_t total) { finished.push_back(total); }});
  std::vector<float> block(1600);
  for (int i = 0; i < 1600; i++) block[i] = static_cast<float>(i);
  sink.Append(block.data(), 1600);
  sink.Append(block.data(), 700);  // a stop in the middle of a period
  sink.Finish();
  sink.Finish();
  sink.Append(block.data(), 100);  // nothing after the end
  EXPECT_EQ(seen, (std::vector<std::pair<size_t, size_t>>{{0, 1600}, {1600, 700}}));
  EXPECT_EQ(finished, std::vector<size_t>{2300});
  EXPECT_EQ(sink.Size(), 2300u);
  config::AudioBuffer chunks = sink.Chunks();
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].size(), 1600u);
  EXPECT_EQ(chunks[1].size(), 700u);
  EXPECT_EQ(sink.Samples()[1600 + 699], 699.0f);
}

TEST(FillerTest, Table) {
  const struct {
    const char* in;
    const char* out;
  } kCases[] = {
      {"", ""},
      {"  Thank You  ", ""},
      {"OK", ""},
      {"\t...\n", ""},
      {"\xE2\x80\x83yes\xE2\x80\x83", ""},  // Unicode em spaces trimmed too
      {"\xE2\x84\xAA", "\xE2\x84\xAA"},      // one letter, but three bytes: kept
      {"O\xE2\x84\xAA", ""},                 // "OK" with the Kelvin sign lowers to "ok"
      {"да", "да"},                          // four bytes, not a filler
      {"я", ""},                             // two bytes
      {"  Что такое JVM?  ", "  Что такое JVM?  "},
      {"you know what", "you know what"},
      {"hi!", "hi!"},
      {"Hi", ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(filterMeaninglessText(c.in), c.out) << "input [" << c.in << "]";
  }
}

TEST(ProbeNoiseTest, KeepsRealErrors) {
  EXPECT_TRUE(internal::IsProbeNoise(
      "ALSA lib pcm.c:2666:(snd_pcm_open_noupdate) Unknown PCM cards.pcm.rear"));
  EXPECT_TRUE(internal::IsProbeNoise("jack server is not running or cannot be started"));
  EXPECT_TRUE(internal::IsProbeNoise("ALSA lib pulse.c:242:(pulse_connect) PulseAudio: Unable "
                                     "to connect: Connection refused"));
  EXPECT_TRUE(internal::IsProbeNoise(""));
  EXPECT_FALSE(internal::IsProbeNoise(
      "ALSA lib conf.c:1995:(_snd_config_load_with_include) _toplevel_:3:1:Unexpected char"));
  EXPECT_FALSE(internal::IsProbeNoise("Expression 'ret' failed in 'src/hostapi/alsa/pa_linux_alsa.c'"));
}

TEST(ProbeNoiseTest, FilteredRunPassesOnlyWhatIsNotNoise) {
  testing::internal::CaptureStderr();
  internal::RunWithFilteredStderr(
      [] {
        fputs("ALSA lib pcm.c:1:(x) Unknown PCM cards.pcm.front\n", stderr);
        fputs("a real problem\n", stderr);
        fputs("jack server is not running or cannot be started\n", stderr);
      },
      internal::IsProbeNoise);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("a real problem\n"), std::string::npos);
  EXPECT_EQ(err.find("Unknown PCM"), std::string::npos);
  EXPECT_EQ(err.find("jack server"), std::string::npos);
  EXPECT_NE(err.find("2 lines of sound-system probing"), std::string::npos);
}

// Devices tests run on made-up lists; PortAudio is not involved.
class DevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::InitializeWith(config::Config{});
    internal::ResetSelectionsForTesting();
  }
  void TearDown() override {
    internal::SetCatalogueForTesting(std::nullopt);
    internal::ResetSelectionsForTesting();
  }
  static DeviceRecord dev(int index, std::string name, int in, int out = 0) {
    return DeviceRecord{index, std::move(name), in, out, 0.01};
  }
  // Three inputs with an output-only device between them; the second input is the default.
  static DeviceCatalogue threeInputs() {
    DeviceCatalogue cat;
    cat.All = {dev(0, "Built-in Mic", 1), dev(1, "Speakers", 0, 2), dev(2, "USB Headset", 1, 2),
               dev(3, "Loopback BLACKHOLE 2ch", 2)};
    cat.DefaultInput = 2;
    return cat;
  }
  static std::string out(const std::function<void()>& f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(DevicesTest, IndicesCountInputDevicesOnly) {
  internal::SetCatalogueForTesting(threeInputs());
  auto devices = GetAudioDevices();
  ASSERT_TRUE(devices.ok()) << devices.error().message();
  ASSERT_EQ(devices->size(), 3u);
  const char* names[] = {"Built-in Mic", "USB Headset", "Loopback BLACKHOLE 2ch"};
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(devices.value()[i].Index, i);
    EXPECT_EQ(devices.value()[i].Name, names[i]);
    EXPECT_EQ(devices.value()[i].IsDefault, i == 1);
  }
  EXPECT_EQ(devices.value()[2].MaxInputChannels, 2);

  EXPECT_FALSE(SetMicrophoneDevice(2));
  EXPECT_EQ(SelectedMicrophoneName(), "Loopback BLACKHOLE 2ch");
  auto ui = GetAudioDevicesForUI();
  ASSERT_TRUE(ui.ok());
  EXPECT_EQ(ui->CurrentMicrophoneIndex, 2);
  EXPECT_EQ(ui->CurrentSystemAudioIndex, -1);
  protocol::Json j = ui->ToJson();
  EXPECT_EQ(j["microphone_devices"], j["system_audio_devices"]);
  EXPECT_EQ(j["microphone_devices"][1].dump(),
            R"({"index":1,"name":"USB Headset","maxInputChannels":1,"isDefault":true})");
}

TEST_F(DevicesTest, InvalidIndexChangesNothing) {
  internal::SetCatalogueForTesting(threeInputs());
  ASSERT_FALSE(SetSystemAudioDevice(0));
  for (int64_t bad : {int64_t{-1}, int64_t{3}, int64_t{1} << 40}) {
    for (auto set : {SetSystemAudioDevice, SetMicrophoneDevice, SetAudioDevice}) {
      base::Error err = set(bad);
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), "неверный индекс устройства: " + std::to_string(bad));
    }
  }
  EXPECT_EQ(SelectedSystemAudioName(), "Built-in Mic");
  EXPECT_EQ(SelectedMicrophoneName(), "");
  EXPECT_EQ(SelectedDeviceName(), "");
}

TEST_F(DevicesTest, SetAudioDeviceSetsDeviceAndMicrophone) {
  internal::SetCatalogueForTesting(threeInputs());
  std::string printed = out([] { EXPECT_FALSE(SetAudioDevice(1)); });
  EXPECT_NE(printed.find("✅ Выбрано аудио устройство: USB Headset\n"), std::string::npos);
  EXPECT_EQ(SelectedDeviceName(), "USB Headset");
  EXPECT_EQ(SelectedMicrophoneName(), "USB Headset");
  EXPECT_EQ(SelectedSystemAudioName(), "");
}

TEST_F(DevicesTest, AutoSelectFindsBlackHoleByContainment) {
  internal::SetCatalogueForTesting(threeInputs());
  EXPECT_TRUE(IsBlackHoleAvailable());
  std::string printed = out([] { EXPECT_FALSE(AutoSelectDevices()); });
  EXPECT_NE(printed.find("✅ Автоматически выбран микрофон: USB Headset\n"), std::string::npos);
  EXPECT_NE(printed.find("✅ Автоматически выбрано системное аудио: Loopback BLACKHOLE 2ch\n"),
            std::string::npos);
  EXPECT_EQ(printed.find("BlackHole не найден"), std::string::npos);
  EXPECT_NE(printed.rfind("💡 Вы можете изменить устройства в веб-интерфейсе\n"),
            std::string::npos);
  auto ui = GetAudioDevicesForUI();
  EXPECT_EQ(ui->CurrentMicrophoneIndex, 1);
  EXPECT_EQ(ui->CurrentSystemAudioIndex, 2);
}

TEST_F(DevicesTest, AutoSelectWithoutBlackHolePrintsInstructions) {
  DeviceCatalogue cat = threeInputs();
  cat.All.pop_back();
  cat.All.push_back(dev(3, "blackhole output", 0, 2));  // output only: not a source
  internal::SetCatalogueForTesting(cat);
  EXPECT_FALSE(IsBlackHoleAvailable());
  std::string printed = out([] { EXPECT_FALSE(AutoSelectDevices()); });
  EXPECT_NE(printed.find("⚠️ BlackHole не найден!"), std::string::npos);
  EXPECT_LT(printed.find("BlackHole не найден"), printed.find("💡 Вы можете изменить"));
  auto ui = GetAudioDevicesForUI();
  EXPECT_EQ(ui->CurrentMicrophoneIndex, 1);
  EXPECT_EQ(ui->CurrentSystemAudioIndex, -1);
}

TEST_F(DevicesTest, NoDefaultInputSelectsNothing) {
  DeviceCatalogue cat = threeInputs();
  cat.DefaultInput = -1;
  internal::SetCatalogueForTesting(cat);
  base::Error err = AutoSelectDevices();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "ошибка получения устройства по умолчанию: нет устройства ввода по умолчанию");
  EXPECT_EQ(SelectedMicrophoneName(), "");
  EXPECT_EQ(SelectedSystemAudioName(), "");
  EXPECT_FALSE(GetAudioDevices().ok());

  internal::SetCatalogueForTesting(DeviceCatalogue{});  // a machine without any sound
  err = GetAudioDevices().error();
  EXPECT_NE(err.message().find("нет ни одного устройства ввода"), std::string::npos);
}

TEST_F(DevicesTest, UnreadableListFailsEverything) {
  // The library not initialised: every operation says so, none changes anything.
  base::Error err = SetMicrophoneDevice(0);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("ошибка получения списка устройств: ", 0), 0u);
  EXPECT_TRUE(AutoSelectDevices());
  EXPECT_FALSE(IsBlackHoleAvailable());
  std::string printed = out([] { EXPECT_FALSE(internal::FindDipperDevice()); });
  EXPECT_NE(printed.find("❌ Ошибка при поиске аудио устройств: "), std::string::npos);
}

TEST_F(DevicesTest, DipperIsFoundAmongInputsOnly) {
  DeviceCatalogue cat = threeInputs();
  cat.All.insert(cat.All.begin(), dev(7, "Dipper out", 0, 2));
  cat.All.push_back(dev(8, "my DIPPER mic", 1));
  internal::SetCatalogueForTesting(cat);
  std::optional<DeviceRecord> d;
  std::string printed = out([&] { d = internal::FindDipperDevice(); });
  ASSERT_TRUE(d);
  EXPECT_EQ(d->LibraryIndex, 8);
  EXPECT_NE(printed.find("✅ Найдено устройство Dipper: my DIPPER mic\n"), std::string::npos);
}

// Transcription against the fake API: provider rules, fallback, the temporary file.
class TranscribeTest : public ai::testing::AiTest {
 protected:
  void SetUp() override {
    AiTest::SetUp();
    char tmpl[] = "/tmp/qv-audio-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("TMPDIR", dir_.c_str(), 1);
    server_->ClearRequests();
  }
  void TearDown() override {
    unsetenv("TMPDIR");
    std::filesystem::remove_all(dir_);
    AiTest::TearDown();
  }
  void use(const std::string& provider, bool fallback = false) {
    config::Config cfg = BaseConfig();
    cfg.TranscriptionProvider = provider;
    cfg.OpenAIWhisperModel = "whisper-1";
    cfg.TranscriptionFallbackLocal = fallback;
    Configure(cfg);
  }
  // Replaces the fake API's transcription script (one entry per upload).
  static void script(const std::string& json) {
    CURL* h = curl_easy_init();
    std::string url = "http://127.0.0.1:" + std::to_string(server_->port()) + "/__transcripts";
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, json.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    ASSERT_EQ(curl_easy_perform(h), CURLE_OK);
    curl_easy_cleanup(h);
  }
  static std::vector<nlohmann::ordered_json> uploads() {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& r : server_->Requests()) {
      if (r["path"] == "/v1/audio/transcriptions") out.push_back(r);
    }
    return out;
  }
  size_t filesLeft() const {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir_),
                                             std::filesystem::directory_iterator()));
  }
  std::string dir_;
};

TEST_F(TranscribeTest, ProviderRules) {
  const std::vector<float> samples(8000, 0.1f);
  use("local");
  auto r = TranscribeAudio(samples);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrLocalTranscription()));
  EXPECT_EQ(uploads().size(), 0u);

  for (const char* provider : {"openai", "", "OpenAI"}) {
    use(provider);
    testing::internal::CaptureStdout();
    r = TranscribeAudio(samples);
    std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value(), "Тестовая транскрипция");
    bool warned = printed.find("⚠️ Неизвестный провайдер транскрибации: " + std::string(provider) +
                               ", используем OpenAI\n") != std::string::npos;
    EXPECT_EQ(warned, std::string(provider) != "openai") << provider;
  }
  auto requests = uploads();
  ASSERT_EQ(requests.size(), 3u);
  const auto& upload = requests[0];
  EXPECT_EQ(upload["path"], "/v1/audio/transcriptions");
  EXPECT_EQ(upload["headers"]["authorization"], std::string("Bearer ") + ai::testing::kTestKey);
  EXPECT_EQ(upload["body"]["fields"]["model"], "whisper-1");
  EXPECT_EQ(upload["body"]["fields"].size(), 1u);
  std::string name = upload["body"]["files"]["file"]["filename"];
  EXPECT_TRUE(name.rfind("audio_", 0) == 0 && name.size() > 10 &&
              name.substr(name.size() - 4) == ".wav")
      << name;
  EXPECT_EQ(upload["wav"]["samples"], 8000);
  EXPECT_EQ(filesLeft(), 0u);
  EXPECT_FALSE(TranscribeAudio({}).ok());
}

TEST_F(TranscribeTest, FailedUploadWithAndWithoutFallback) {
  const std::vector<float> samples(1600, 0.1f);
  use("openai");
  script(R"([{"status": 500}, {"status": 429}])");
  auto r = TranscribeAudio(samples);
  ASSERT_FALSE(r.ok());
  // The error names the endpoint it came from, so a wrong base URL is visible at once.
  EXPECT_EQ(r.error().message().rfind("ошибка OpenAI транскрибации: Post \"", 0), 0u)
      << r.error().message();
  EXPECT_NE(r.error().message().find("/audio/transcriptions\": error, status code: 500, message: "),
            std::string::npos)
      << r.error().message();

  use("openai", true);
  testing::internal::CaptureStdout();
  r = TranscribeAudio(samples);
  std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrLocalTranscription()));
  EXPECT_NE(printed.find("⚠️ Ошибка OpenAI транскрибации, переключаемся на локальную модель...\n"),
            std::string::npos);
  EXPECT_EQ(filesLeft(), 0u);

  // The whole exchange is limited: a server that does not answer in time fails the upload.
  use("openai");
  script(R"([{"text": "late", "delayMs": 2000}])");
  auto saved = ai::kTranscriptionTimeout;
  ai::kTranscriptionTimeout = std::chrono::milliseconds(300);
  r = TranscribeAudio(samples);
  ai::kTranscriptionTimeout = saved;
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("timeout"), std::string::npos) << r.error().message();
  EXPECT_EQ(filesLeft(), 0u);
}

TEST_F(TranscribeTest, SeparateSourcesAreUploadedTogether) {
  use("openai");
  config::AudioBuffer mic(30, config::AudioChunk(1600, 0.1f));
  config::AudioBuffer sys(30, config::AudioChunk(1600, 0.2f));
  // Each upload takes a while to answer, as a hosted service's does.
  script(R"([{"text": "first", "delayMs": 400}, {"text": "second", "delayMs": 400}])");
  testing::internal::CaptureStdout();
  SeparateTranscriptionResult r = TranscribeSeparateAudio(mic, sys);
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_DOUBLE_EQ(r.MicrophoneDuration, 3.0);
  EXPECT_DOUBLE_EQ(r.SystemAudioDuration, 3.0);
  auto requests = uploads();
  ASSERT_EQ(requests.size(), 2u);
  // Both were in flight at once: each began before the other was answered.
  EXPECT_LT(requests[1]["began"].get<double>(), requests[0]["answered"].get<double>());
  EXPECT_LT(requests[0]["began"].get<double>(), requests[1]["answered"].get<double>());
  // Each source gets the text of its own upload, whichever arrived first.
  bool micFirst = std::abs(requests[0]["wav"]["rms"].get<double>() - 0.1) < 0.001;
  EXPECT_EQ(r.MicrophoneText, micFirst ? "first" : "second");
  EXPECT_EQ(r.SystemAudioText, micFirst ? "second" : "first");
  EXPECT_EQ(printed.find("Ошибка"), std::string::npos) << printed;

  // A failing source does not hold up or spoil the other; its line comes first, as the
  // microphone's always does.
  server_->ClearRequests();
  script(R"([{"status": 500, "delayMs": 200}, {"status": 500, "delayMs": 200}])");
  testing::internal::CaptureStdout();
  r = TranscribeSeparateAudio(mic, sys);
  printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.MicrophoneText, "");
  EXPECT_EQ(r.SystemAudioText, "");
  size_t micLine = printed.find("⚠️ Ошибка транскрибации микрофона: ");
  size_t sysLine = printed.find("⚠️ Ошибка транскрибации системного звука: ");
  ASSERT_NE(micLine, std::string::npos) << printed;
  ASSERT_NE(sysLine, std::string::npos) << printed;
  EXPECT_LT(micLine, sysLine);
  EXPECT_EQ(filesLeft(), 0u);

  // An empty source is not uploaded and stays empty.
  server_->ClearRequests();
  script("[]");
  r = TranscribeSeparateAudio({}, sys);
  EXPECT_EQ(r.MicrophoneText, "");
  EXPECT_EQ(r.SystemAudioText, "Тестовая транскрипция");
  EXPECT_EQ(uploads().size(), 1u);
}

}  // namespace
}  // namespace audio
