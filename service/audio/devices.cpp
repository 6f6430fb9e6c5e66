#include <portaudio.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "audio/audio.h"
#include "audio/capture_internal.h"
#include "audio/live_session.h"
#include "audio/catalogue.h"
#include "audio/quiet_stderr.h"
#include "base/text.h"
#include "config/config.h"
#include "console/console.h"

namespace audio {
namespace internal {
namespace {

std::mutex g_mu;  // guards everything below
bool g_initialized = false;
DeviceCatalogue g_library;                   // read once at Initialize
std::optional<DeviceCatalogue> g_override;   // a test's list
std::optional<DeviceRecord> g_device;        // SelectedDevice
std::optional<DeviceRecord> g_microphone;    // SelectedMicrophone
std::optional<DeviceRecord> g_systemAudio;   // SelectedSystemAudio

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

base::Error libraryError(PaError err) { return base::Error::New(Pa_GetErrorText(err)); }

DeviceCatalogue readLibraryCatalogue() {
  DeviceCatalogue cat;
  PaDeviceIndex count = Pa_GetDeviceCount();
  if (count < 0) {
    cat.ListError = libraryError(count);
    return cat;
  }
  for (PaDeviceIndex i = 0; i < count; i++) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
    if (!info) continue;
    cat.All.push_back(DeviceRecord{i, info->name ? info->name : "", info->maxInputChannels,
                                   info->maxOutputChannels, info->defaultLowInputLatency});
  }
  PaDeviceIndex def = Pa_GetDefaultInputDevice();
  cat.DefaultInput = def == paNoDevice ? -1 : def;
  return cat;
}

base::Error listError(const DeviceCatalogue& cat) {
  return base::Error::Wrap("ошибка получения списка устройств", cat.ListError);
}

// The device at an index of the input list, or the invalid-index error.
base::Result<DeviceRecord> inputAt(int64_t index) {
  DeviceCatalogue cat = CurrentCatalogue();
  if (cat.ListError) return listError(cat);
  std::vector<const DeviceRecord*> inputs = InputDevices(cat);
  if (index < 0 || index >= static_cast<int64_t>(inputs.size())) {
    return base::Error::New(
        base::Sprintf("неверный индекс устройства: %lld", static_cast<long long>(index)));
  }
  return *inputs[static_cast<size_t>(index)];
}

}  // namespace

DeviceCatalogue CurrentCatalogue() {
  std::lock_guard lock(g_mu);
  if (g_override) return *g_override;
  if (!g_initialized) {
    DeviceCatalogue cat;
    cat.ListError = libraryError(paNotInitialized);
    return cat;
  }
  return g_library;
}

void SetCatalogueForTesting(std::optional<DeviceCatalogue> catalogue) {
  std::lock_guard lock(g_mu);
  g_override = std::move(catalogue);
}

void ResetSelectionsForTesting() {
  std::lock_guard lock(g_mu);
  g_device.reset();
  g_microphone.reset();
  g_systemAudio.reset();
}

std::vector<const DeviceRecord*> InputDevices(const DeviceCatalogue& cat) {
  std::vector<const DeviceRecord*> out;
  for (const DeviceRecord& d : cat.All) {
    if (d.MaxInputChannels > 0) out.push_back(&d);
  }
  return out;
}

base::Error NoDefaultInputError(const DeviceCatalogue& cat) {
  // A machine without any sound server or card (a server, a container) has no input at all;
  // say so, since that is what the user has to fix.
  if (InputDevices(cat).empty()) {
    return base::Error::New(
        "в системе нет ни одного устройства ввода звука (нет звукового сервера и звуковой "
        "карты)");
  }
  return base::Error::New("нет устройства ввода по умолчанию");
}

const DeviceRecord* FindInputByName(const DeviceCatalogue& cat, const std::string& needle) {
  for (const DeviceRecord& d : cat.All) {
    if (d.MaxInputChannels > 0 && lower(d.Name).find(needle) != std::string::npos) return &d;
  }
  return nullptr;
}

std::optional<DeviceRecord> SelectedMicrophone() {
  std::lock_guard lock(g_mu);
  return g_microphone;
}

std::optional<DeviceRecord> SelectedSystemAudio() {
  std::lock_guard lock(g_mu);
  return g_systemAudio;
}

std::optional<DeviceRecord> FindDipperDevice() {
  DeviceCatalogue cat = CurrentCatalogue();
  if (cat.ListError) {
    console::CleanPrintf("❌ Ошибка при поиске аудио устройств: %s",
                         cat.ListError.message().c_str());
    return std::nullopt;
  }
  if (const DeviceRecord* d = FindInputByName(cat, "dipper")) {
    console::CleanPrintf("✅ Найдено устройство Dipper: %s", d->Name.c_str());
    return *d;
  }
  console::CleanPrint("⚠️ Устройство с названием 'Dipper' не найдено");
  return std::nullopt;
}

}  // namespace internal

using internal::CurrentCatalogue;
using internal::DeviceCatalogue;
using internal::DeviceRecord;

protocol::Json AudioDevicesResponse::ToJson() const {
  auto list = [](const std::vector<DeviceInfo>& devices) {
    protocol::Json out = protocol::Json::array();
    for (const DeviceInfo& d : devices) {
      protocol::Json j;
      j["index"] = d.Index;
      j["name"] = d.Name;
      j["maxInputChannels"] = d.MaxInputChannels;
      j["isDefault"] = d.IsDefault;
      out.push_back(std::move(j));
    }
    return out;
  };
  protocol::Json j;
  j["microphone_devices"] = list(MicrophoneDevices);
  j["system_audio_devices"] = list(SystemAudioDevices);
  j["current_microphone_index"] = CurrentMicrophoneIndex;
  j["current_system_audio_index"] = CurrentSystemAudioIndex;
  return j;
}

base::Error Initialize() {
  PaError err = paNoError;
  const bool debug = config::Get()->DebugMode;
  internal::RunWithFilteredStderr([&] {
    std::lock_guard lock(internal::LibraryLock());
    err = Pa_Initialize();
  },
                                  [debug](std::string_view line) {
                                    return !debug && internal::IsProbeNoise(line);
                                  });
  if (err != paNoError) {
    return base::Error::Wrap("ошибка инициализации PortAudio", internal::libraryError(err));
  }
  {
    std::lock_guard lock(internal::g_mu);
    internal::g_initialized = true;
    internal::g_library = internal::readLibraryCatalogue();
  }
  // Every recording from now on gets its levels and, if configured, its live transcript.
  live::Install();
  console::CleanPrint("✅ Аудио система инициализирована");
  return {};
}

void Terminate() {
  // Ending the library while a capture thread is still blocked in a read unloads the sound
  // plugin under that read and crashes the exit. The process is about to end and the system
  // releases the devices anyway, so a capture that did not stop in time keeps the library.
  bool captureEnded = internal::StopCaptureForShutdown();
  bool wasInitialized;
  {
    std::lock_guard lock(internal::g_mu);
    wasInitialized = internal::g_initialized;
    internal::g_initialized = false;
  }
  if (wasInitialized && captureEnded) {
    std::lock_guard lock(internal::LibraryLock());
    Pa_Terminate();
  }
}

base::Result<std::vector<DeviceInfo>> GetAudioDevices() {
  DeviceCatalogue cat = CurrentCatalogue();
  if (cat.ListError) return internal::listError(cat);
  if (cat.DefaultInput < 0) {
    return base::Error::Wrap("ошибка получения устройства по умолчанию",
                             internal::NoDefaultInputError(cat));
  }
  std::vector<DeviceInfo> out;
  for (const DeviceRecord* d : internal::InputDevices(cat)) {
    out.push_back(DeviceInfo{static_cast<int>(out.size()), d->Name, d->MaxInputChannels,
                             d->LibraryIndex == cat.DefaultInput});
  }
  return out;
}

base::Result<AudioDevicesResponse> GetAudioDevicesForUI() {
  base::Result<std::vector<DeviceInfo>> devices = GetAudioDevices();
  if (!devices.ok()) return devices.error();
  auto indexOf = [&](const std::optional<DeviceRecord>& sel) {
    if (!sel) return -1;
    for (const DeviceInfo& d : devices.value()) {
      if (d.Name == sel->Name) return d.Index;
    }
    return -1;
  };
  AudioDevicesResponse r;
  r.MicrophoneDevices = devices.value();
  r.SystemAudioDevices = devices.value();
  r.CurrentMicrophoneIndex = indexOf(internal::SelectedMicrophone());
  r.CurrentSystemAudioIndex = indexOf(internal::SelectedSystemAudio());
  return r;
}

base::Error SetAudioDevice(int64_t index) {
  base::Result<DeviceRecord> d = internal::inputAt(index);
  if (!d.ok()) return d.error();
  {
    std::lock_guard lock(internal::g_mu);
    internal::g_device = d.value();
    internal::g_microphone = d.value();
  }
  console::CleanPrintf("✅ Выбрано аудио устройство: %s", d->Name.c_str());
  return {};
}

base::Error SetMicrophoneDevice(int64_t index) {
  base::Result<DeviceRecord> d = internal::inputAt(index);
  if (!d.ok()) return d.error();
  {
    std::lock_guard lock(internal::g_mu);
    internal::g_microphone = d.value();
  }
  console::CleanPrintf("✅ Выбран микрофон: %s", d->Name.c_str());
  return {};
}

base::Error SetSystemAudioDevice(int64_t index) {
  base::Result<DeviceRecord> d = internal::inputAt(index);
  if (!d.ok()) return d.error();
  {
    std::lock_guard lock(internal::g_mu);
    internal::g_systemAudio = d.value();
  }
  console::CleanPrintf("✅ Выбрано системное аудио: %s", d->Name.c_str());
  return {};
}

bool IsBlackHoleAvailable() {
  DeviceCatalogue cat = CurrentCatalogue();
  return !cat.ListError && internal::FindInputByName(cat, "blackhole") != nullptr;
}

std::string SelectedDeviceName() {
  std::lock_guard lock(internal::g_mu);
  return internal::g_device ? internal::g_device->Name : std::string();
}
std::string SelectedMicrophoneName() {
  std::lock_guard lock(internal::g_mu);
  return internal::g_microphone ? internal::g_microphone->Name : std::string();
}
std::string SelectedSystemAudioName() {
  std::lock_guard lock(internal::g_mu);
  return internal::g_systemAudio ? internal::g_systemAudio->Name : std::string();
}

base::Error AutoSelectDevices() {
  DeviceCatalogue cat = CurrentCatalogue();
  if (cat.ListError) return internal::listError(cat);
  const DeviceRecord* def = nullptr;
  for (const DeviceRecord& d : cat.All) {
    if (d.LibraryIndex == cat.DefaultInput) def = &d;
  }
  if (!def) {
    return base::Error::Wrap("ошибка получения устройства по умолчанию",
                             internal::NoDefaultInputError(cat));
  }
  {
    std::lock_guard lock(internal::g_mu);
    internal::g_microphone = *def;
  }
  console::CleanPrintf("✅ Автоматически выбран микрофон: %s", def->Name.c_str());

  if (const DeviceRecord* bh = internal::FindInputByName(cat, "blackhole")) {
    {
      std::lock_guard lock(internal::g_mu);
      internal::g_systemAudio = *bh;
    }
    console::CleanPrintf("✅ Автоматически выбрано системное аудио: %s", bh->Name.c_str());
  } else {
    for (const char* line : internal::LoopbackInstructions()) console::CleanPrint(line);
  }
  console::CleanPrint("💡 Вы можете изменить устройства в веб-интерфейсе");
  return {};
}

}  // namespace audio
