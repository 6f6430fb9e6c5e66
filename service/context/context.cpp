#include "context/context.h"
#include "context/record.h"

#include <mutex>

#include "base/text.h"
#include "config/config.h"
#include "console/console.h"
#include "protocol/message.h"

namespace context {
namespace {

ExchangeRecorder recorder;
SystemPromptComposer composer;
// The screenshot a thread's question carried, kept only while somebody records exchanges.
thread_local std::string questionImage;

std::vector<ChatMessage> systemAndHistory(int64_t tab, std::string_view systemPrompt,
                                          std::string_view question,
                                          size_t lastExchanges = SIZE_MAX) {
  questionImage.clear();
  std::vector<config::HistoryEntry> history = config::GetState().GetHistoryForTab(tab);
  if (history.size() > lastExchanges) {
    history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(lastExchanges));
  }
  std::vector<ChatMessage> messages;
  messages.reserve(history.size() * 2 + 2);
  if (!systemPrompt.empty()) {
    messages.push_back({"system",
                        composer ? composer(systemPrompt, question, history)
                                 : std::string(systemPrompt),
                        {}});
  }
  for (config::HistoryEntry& entry : history) {
    messages.push_back({"user", std::move(entry.User), {}});
    messages.push_back({"assistant", std::move(entry.Assistant), {}});
  }
  return messages;
}

}  // namespace

std::vector<ChatMessage> PrepareMessagesForAPIWithTab(int64_t tab, std::string_view systemPrompt,
                                                      std::string_view userText,
                                                      size_t lastExchanges) {
  std::vector<ChatMessage> messages = systemAndHistory(tab, systemPrompt, userText, lastExchanges);
  messages.push_back({"user", std::string(userText), {}});
  return messages;
}

std::vector<ChatMessage> PrepareMessagesForAPI(std::string_view systemPrompt,
                                               std::string_view userText) {
  return PrepareMessagesForAPIWithTab(config::GetState().GetCurrentTabId(), systemPrompt, userText);
}

std::vector<ChatMessage> PrepareImageMessagesForAPIWithTab(int64_t tab,
                                                           std::string_view systemPrompt,
                                                           std::string_view imageBase64,
                                                           std::string_view label) {
  std::vector<ChatMessage> messages = systemAndHistory(tab, systemPrompt, {});
  if (recorder) questionImage.assign(imageBase64);
  std::string labelText(label);
  std::string url = "data:image/jpeg;base64,";
  url.append(imageBase64);
  messages.push_back({"user",
                      {},
                      {ContentPart::MakeText(
                           base::Sprintf("Проанализируй этот скриншот (%s):", labelText.c_str())),
                       ContentPart::MakeImageURL(std::move(url))}});
  return messages;
}

std::vector<ChatMessage> PrepareImageMessagesForAPI(std::string_view systemPrompt,
                                                    std::string_view imageBase64,
                                                    std::string_view label) {
  return PrepareImageMessagesForAPIWithTab(config::GetState().GetCurrentTabId(), systemPrompt,
                                           imageBase64, label);
}

void AddToHistoryForTab(int64_t tab, std::string userText, std::string answer) {
  // Two answers may end together (the two-device voice question). A page keeps the last count
  // it is sent, so recording and announcing take turns: the counts go out in the order the
  // history grew, and the last one is the true one.
  static std::mutex recording;
  std::lock_guard turn(recording);
  config::State& st = config::GetState();
  RecordedExchange record;
  if (recorder) {
    record.Tab = tab;
    record.User = userText;
    record.Assistant = answer;
    record.Answered = base::Clock::now();
    record.Asked = record.Answered;
    if (auto q = protocol::LastAnnouncedOnThisThread()) {
      record.QuestionType = std::move(q->QuestionType);
      record.Source = std::move(q->Source);
      record.Hotkey = std::move(q->Hotkey);
      record.Asked = q->At;
    }
    record.ImageBase64 = std::move(questionImage);
    questionImage.clear();
  }
  st.AddToHistoryForTab(tab, std::move(userText), std::move(answer));
  console::ShowContextInfo();
  auto [count, size] = st.GetDialogCountAndSizeForTab(tab);
  protocol::BroadcastContextUpdateForTab(tab, count, size);
  if (recorder) recorder(std::move(record));
}

void SetExchangeRecorder(ExchangeRecorder r) { recorder = std::move(r); }

void SetSystemPromptComposer(SystemPromptComposer c) { composer = std::move(c); }

void RecordExchange(RecordedExchange record) {
  if (recorder) recorder(std::move(record));
}

void AddToHistory(std::string userText, std::string answer) {
  AddToHistoryForTab(config::GetState().GetCurrentTabId(), std::move(userText), std::move(answer));
}

}  // namespace context
