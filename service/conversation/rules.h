#pragma once

#include <optional>
#include <string>
#include <vector>

// Whether an interviewer's finished utterance asks the candidate something worth answering on
// its own. Text rules only, so they decide in microseconds and can be read in the pane: a
// question mark, or a question's or request's opening word in Russian or English with enough
// words after it; never a backchannel ("ага", "ok", "mm-hm") and never the question answered
// last said again.
namespace conversation {

// Lower-cased words (letters and digits; Cyrillic and Latin), in order.
std::vector<std::string> Words(const std::string& text);

bool IsBackchannel(const std::string& text);
// A question mark at the end of the text, or a sentence that opens with a question's or a
// request's word (как, что, расскажите, how, explain, can you...) in a text of 4 words or
// more. `why` gets what made it one.
bool CompletesQuestion(const std::string& text, std::string* why = nullptr);
// The same question in other words or repeated whole: most of the words are the same.
bool SameQuestion(const std::string& a, const std::string& b);

struct Decision {
  bool answer = false;
  std::string reason;  // for the pane, in Russian
};

// The rules' verdict on a finished interviewer utterance. `question` is what would be asked
// (the interviewer's lines since the last answer, merged), `utterance` the one that ended,
// `lastAnswered` the question answered last (empty when none).
Decision Decide(const std::string& question, const std::string& utterance,
                const std::string& lastAnswered);

// The optional judge's verdict on an utterance: is it a question to the candidate, and is it
// complete? Read from the model's JSON ({"question": true, "complete": false}), which may come
// wrapped in prose or a code fence; nullopt when the reply holds no such object.
struct Verdict {
  bool question = false;
  bool complete = false;
};
std::optional<Verdict> ParseVerdict(const std::string& reply);

}  // namespace conversation
