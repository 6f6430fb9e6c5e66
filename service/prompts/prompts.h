#pragma once

#include <string_view>

namespace prompts {

// The system prompts, one per kind of question; each pipeline sends the one it is given as the
// first, system-role message of its chat request. Fixed texts in Russian, Markdown-styled.

// Any question: the model picks the kind itself (voice, plain and browser screenshots, text).
extern const std::string_view GeneralPrompt;
// Screenshot of an SQL task.
extern const std::string_view SQLPrompt;
// Screenshot of an algorithmic problem.
extern const std::string_view AlgoPrompt;
// System design, from a screenshot or by voice.
extern const std::string_view DesignPrompt;
// Screenshot of code to review.
extern const std::string_view ReviewPrompt;
// Screenshot of a multiple-choice or short quiz question.
extern const std::string_view QuizPrompt;

}  // namespace prompts
