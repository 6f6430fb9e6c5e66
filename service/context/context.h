#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "config/state.h"
#include "context/chat_message.h"

// Turns a question into the chat messages of one request, replaying a tab's whole history, and
// records answered exchanges back into that history. Histories live in the shared State; this
// module keeps nothing of its own.
namespace context {

// System prompt (left out when empty), every exchange of the tab oldest first as a user and an
// assistant message, then the question as the last user message. `lastExchanges` replays only
// the tab's most recent exchanges, for questions that bring their own context.
std::vector<ChatMessage> PrepareMessagesForAPIWithTab(int64_t tab, std::string_view systemPrompt,
                                                      std::string_view userText,
                                                      size_t lastExchanges = SIZE_MAX);
// The same for the tab that is current at the moment of the call.
std::vector<ChatMessage> PrepareMessagesForAPI(std::string_view systemPrompt,
                                               std::string_view userText);

// Like the text form, but the last user message holds two parts: the request to analyse the
// screenshot named by `label`, then the JPEG (Base64 text) as a data URL.
std::vector<ChatMessage> PrepareImageMessagesForAPIWithTab(int64_t tab,
                                                           std::string_view systemPrompt,
                                                           std::string_view imageBase64,
                                                           std::string_view label);
std::vector<ChatMessage> PrepareImageMessagesForAPI(std::string_view systemPrompt,
                                                    std::string_view imageBase64,
                                                    std::string_view label);

// Appends the exchange to the tab's history, prints the debug context line and tells every
// page the tab's new dialog count and size.
void AddToHistoryForTab(int64_t tab, std::string userText, std::string answer);
void AddToHistory(std::string userText, std::string answer);

// One recorded exchange with what the page was shown of it, for a keeper of records (the saved
// history). Question type, source, hotkey and the time asked come from the stream_start the
// answering thread made; the image is the screenshot's JPEG (Base64) when the question was one.
struct RecordedExchange {
  int64_t Tab = 0;
  std::string User;
  std::string Assistant;
  std::string QuestionType;
  std::string Source;
  std::string Hotkey;
  base::TimePoint Asked;
  base::TimePoint Answered;
  std::string ImageBase64;
};
// Called on the answering thread after each recorded exchange, so it must return at once.
// Set once at start-up before any question, read without a lock afterwards.
using ExchangeRecorder = std::function<void(RecordedExchange)>;
void SetExchangeRecorder(ExchangeRecorder recorder);

// Turns the prompt a pipeline was given into the system message it sends: the user's own prompt
// in place of the built-in one, the answer's language, the profile. `question` is the question's
// text, empty for a screenshot; `history` the tab's exchanges. Set once at start-up before any
// question and read without a lock; without one the prompt is sent as it is.
using SystemPromptComposer = std::function<std::string(
    std::string_view prompt, std::string_view question,
    const std::vector<config::HistoryEntry>& history)>;
void SetSystemPromptComposer(SystemPromptComposer composer);

}  // namespace context
