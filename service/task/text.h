#pragma once

#include <cstdint>
#include <string>

namespace task {

// Answers a text question for the tab that is current when this runs (not when it was typed).
void ProcessTextInput(std::string question, std::string systemPrompt);
// Starts the answer on a thread of its own and returns at once; an empty question does nothing.
// The tab fixed here decides which history is replayed and extended, whatever tab the user
// switches to while the answer streams.
void ProcessTextInputForTab(int64_t tab, std::string question, std::string systemPrompt);

}  // namespace task
