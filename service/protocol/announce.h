#pragma once

#include <string_view>

namespace protocol {

// Records a question as announced on this thread for an answer that the page is shown by
// messages of its own (the conversation mode's answers), without a stream_start.
void AnnounceQuestionOnThisThread(std::string_view questionType, std::string_view question,
                                  std::string_view source, std::string_view hotkey);

}  // namespace protocol
