#include "task/text.h"

#include <thread>

#include "ai/client.h"
#include "base/text.h"
#include "config/config.h"
#include "console/console.h"
#include "context/context.h"
#include "protocol/message.h"

namespace task {
namespace {

void answerText(int64_t tab, const std::string& question, const std::string& systemPrompt) {
  config::State& st = config::GetState();
  st.ResetStopEvent();
  st.SetCurrentQuestionType("text");
  console::HighlightQuestionType("text", question);
  protocol::BroadcastStreamStartWithHotkey("text", question, st.GetCurrentHotkey());
  auto messages = context::PrepareMessagesForAPIWithTab(tab, systemPrompt, question);
  if (ai::AnswerAndStore(messages, [&](const std::string& answer) {
        context::AddToHistoryForTab(tab, question, answer);
      })) {
    console::ShowPromptForNextQuestion();
  }
  ai::ResetGenerationFlags();
}

}  // namespace

void ProcessTextInput(std::string question, std::string systemPrompt) {
  ProcessTextInputForTab(config::GetState().GetCurrentTabId(), std::move(question),
                         std::move(systemPrompt));
}

void ProcessTextInputForTab(int64_t tab, std::string question, std::string systemPrompt) {
  if (question.empty()) return;
  std::thread([tab, q = std::move(question), p = std::move(systemPrompt)] {
    answerText(tab, q, p);
  }).detach();
}

}  // namespace task
