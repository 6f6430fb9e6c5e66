#include "audio/catalogue.h"

namespace audio::internal {

// PulseAudio and PipeWire give every output a monitor source; ALSA's pulse plugin shows a
// device defined on it to PortAudio by its name, so a "blackhole" device there records what
// the speakers play, and the start-up choice finds it like the macOS driver.
const std::vector<const char*>& LoopbackInstructions() {
  static const std::vector<const char*> kLines = {
      "⚠️ BlackHole не найден! Нужно устройство ввода, которое записывает звук динамиков",
      "💡 Инструкция (Linux, PulseAudio или PipeWire):",
      "   1. Выполните scripts/add-blackhole-device.sh: он добавит в ~/.asoundrc устройство "
      "ALSA 'blackhole', которое записывает звук выхода по умолчанию",
      "   2. Перезапустите QuorvelBot: 'blackhole' будет выбран как системное аудио "
      "автоматически",
      "   3. Или выберите устройство системного аудио в веб-интерфейсе",
  };
  return kLines;
}

}  // namespace audio::internal
