#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "context/chat_message.h"

// Turns a question into the chat messages of one request, replaying a tab's whole history, and
// records answered exchanges back into that history. Histories live in the shared State; this
// module keeps nothing of its own.
namespace context {

// System prompt (left out when empty), every exchange of the tab oldest first as a user and an
// assistant message, then the question as the last user message.
std::vector<ChatMessage> PrepareMessagesForAPIWithTab(int64_t tab, std::string_view systemPrompt,
                                                      std::string_view userText);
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

}  // namespace context
