#include "screenshot/pipeline.h"

#include <thread>
#include <utility>

#include "ai/client.h"
#include "base/text.h"
#include "config/config.h"
#include "console/console.h"
#include "context/context.h"
#include "protocol/message.h"
#include "screenshot/capture.h"
#include "screenshot/clipboard.h"
#include "screenshot/encode.h"
#include "screenshot/scale.h"

namespace screenshot {
namespace {

double megabytes(std::size_t bytes) { return static_cast<double>(bytes) / 1024 / 1024; }

void answerScreenshot(const std::string& questionType, const std::string& source,
                      const std::string& prompt, const std::string& imageText) {
  config::State& st = config::GetState();
  st.ResetStopEvent();
  st.SetCurrentQuestionType(questionType);
  const std::string hotkey = st.GetCurrentHotkey();
  const std::string historyText = base::Sprintf("[screenshot: %s]", source.c_str());
  protocol::BroadcastStreamStartWithHotkey(questionType, historyText, hotkey);
  auto messages = context::PrepareImageMessagesForAPI(prompt, imageText, source);
  console::CleanPrint(
      base::Sprintf("🔍 DEBUG: Отправляем запрос в AI с %zu сообщениями...", messages.size()),
      true);
  const bool stored = ai::AnswerAndStore(
      messages, [&](const std::string& answer) { context::AddToHistory(historyText, answer); },
      "🔍 DEBUG: Получен ответ от AI, начинаем обработку...");
  if (stored) {
    console::CleanPrint("🔍 DEBUG: Захват скриншота завершен успешно!", true);
    console::ShowPromptForNextQuestion();
  }
  ai::ResetGenerationFlags();
}

}  // namespace

void CaptureActiveWindow(std::string prompt, std::string questionType) {
  console::HighlightQuestionType(questionType);
  console::CleanPrint("🔍 DEBUG: Начинаем захват скриншота полного экрана...", true);
  auto image = CaptureFullScreen();
  if (!image.ok()) {
    console::ReportFailure(
        base::Sprintf("❌ Ошибка захвата скриншота: %s", image.error().message().c_str()));
    ai::ResetGenerationFlags();
    return;
  }
  console::CleanPrint(
      base::Sprintf("📸 Захвачен скриншот: %dx%d", image->Width, image->Height), true);
  processScreenshot(std::move(image.value()), "screen", std::move(prompt),
                    std::move(questionType));
}

void CaptureBrowser(std::string prompt) { CaptureActiveWindow(std::move(prompt), "browser"); }

void processScreenshot(RGBAImage image, const std::string& source, std::string prompt,
                       std::string questionType) {
  // Every way out clears the generating flag and pending stops; the way that starts the answer
  // does it first, so the reset can never reach into the running answer.
  struct ResetOnExit {
    bool armed = true;
    ~ResetOnExit() {
      if (armed) ai::ResetGenerationFlags();
    }
  } reset;

  int w = image.Width, h = image.Height;
  console::CleanPrint(
      base::Sprintf("🔍 DEBUG: Исходный размер изображения: %dx%d пикселей", w, h), true);
  if (w < kMinImageSide || h < kMinImageSide) {
    console::ReportFailure(base::Sprintf(
        "⚠️ Изображение слишком маленькое: %dx%d пикселей (минимум 50x50)", w, h));
    return;
  }
  if (w > kMaxImageSide || h > kMaxImageSide) {
    console::CleanPrint(base::Sprintf("📐 Масштабируем: %dx%d → ", w, h), true);
    image = scaleImage(std::move(image), kMaxImageSide);
    w = image.Width;
    h = image.Height;
    console::CleanPrint(base::Sprintf("%dx%d", w, h), true);
  }

  Encoded enc = EncodeForQuestion(image);
  if (!enc.PNG.ok()) {
    console::ReportFailure(
        base::Sprintf("❌ Ошибка кодирования PNG: %s", enc.PNG.error().message().c_str()));
    return;
  }
  if (!enc.JPEG.ok()) {
    console::ReportFailure(
        base::Sprintf("❌ Ошибка кодирования JPEG: %s", enc.JPEG.error().message().c_str()));
    return;
  }
  const std::size_t jpegBytes = enc.JPEG->size();
  const long long tokens = static_cast<long long>(w) * h / 1000 + 765;
  console::CleanPrint(
      base::Sprintf("🔍 DEBUG: PNG: %.1fMB, JPEG: %.1fMB (%dx%d), примерно %lld токенов",
                    megabytes(enc.PNG->size()), megabytes(jpegBytes), w, h, tokens),
      true);
  if (jpegBytes > kMaxJPEGBytes) {
    console::ReportFailure(base::Sprintf("⚠️ Размер изображения слишком большой: %.1fMB",
                                      megabytes(jpegBytes)));
    return;
  }

  console::CleanPrint("📋 Копируем изображение в буфер обмена...", true);
  auto clipboard = NewClipboard();
  if (base::Error err = clipboard->Init()) {
    console::CleanPrint(base::Sprintf("⚠️ Не удалось инициализировать буфер обмена: %s",
                                      err.message().c_str()));
  } else {
    clipboard->WritePNG(std::move(enc.PNG.value()));
    console::CleanPrint("✅ Скриншот скопирован в буфер обмена!");
  }

  console::CleanPrint(
      base::Sprintf("🔍 DEBUG: Base64 JPEG строка создана, длина: %zu", enc.Base64.size()), true);

  reset.armed = false;
  ai::ResetGenerationFlags();
  std::thread([questionType = std::move(questionType), source, prompt = std::move(prompt),
               text = std::move(enc.Base64)] {
    answerScreenshot(questionType, source, prompt, text);
  }).detach();
}

}  // namespace screenshot
