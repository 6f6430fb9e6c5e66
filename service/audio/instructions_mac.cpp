#include "audio/catalogue.h"

namespace audio::internal {

const std::vector<const char*>& LoopbackInstructions() {
  static const std::vector<const char*> kLines = {
      "⚠️ BlackHole не найден! Необходимо создать Multi-Output устройство",
      "💡 Инструкция:",
      "   1. Откройте 'Audio MIDI Setup' (Настройка аудио-MIDI)",
      "   2. Нажмите '+' внизу слева → 'Create Multi-Output Device'",
      "   3. Отметьте галочками: ваши динамики + BlackHole 2ch",
      "   4. В приложении для видеоконференций выберите Multi-Output как динамики",
      "   5. В веб-интерфейсе выберите BlackHole 2ch как системное аудио",
  };
  return kLines;
}

}  // namespace audio::internal
