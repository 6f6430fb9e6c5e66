#include <atomic>

#include "ai/client.h"
#include "base/text.h"
#include "console/console.h"
#include "protocol/web_ui.h"

namespace ai {
namespace {

std::atomic<bool> g_toldWhereToOpen{false};

}  // namespace

AnswerEcho::AnswerEcho() {
  protocol::WebUIState ui = protocol::CurrentWebUI();
  console_ = !ui.Serving;
  if (ui.Serving && ui.Pages == 0 && !g_toldWhereToOpen.exchange(true)) {
    console::CleanPrintf("📱 Ни одна страница не открыта: откройте http://localhost:%d в браузере, "
                         "чтобы видеть ответы",
                         ui.Port);
  }
}

void AnswerEcho::Piece(std::string_view text) {
  if (console_) console::SafePrint(text);
}

void AnswerEcho::Received() {
  if (console_) {
    console::CleanPrint("✅ Ответ получен");  // on a line of its own after the text
  } else {
    console::CleanPrint("✅ Ответ получен (смотрите в браузере)");
  }
}

}  // namespace ai
