#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/error.h"

// The user's own system prompts: $XDG_CONFIG_HOME/quorvel/prompts/<type>.md replaces the
// built-in prompt of that type. Read at every question, so a file put there by hand counts from
// the next one.
namespace profile {

inline constexpr std::array<std::string_view, 6> kPromptTypes = {"general", "sql",    "algo",
                                                                 "design",  "review", "quiz"};
inline constexpr std::size_t kMaxPromptBytes = 256u << 10;

// The built-in prompt of a type; empty for an unknown type.
std::string_view BuiltinPrompt(std::string_view type);
// The type whose built-in prompt this is; empty when it is none of them.
std::string_view PromptTypeOf(std::string_view prompt);

struct PromptChoice {
  std::string Text;    // what the question is asked with
  bool Own = false;    // the user's file
  std::string Notice;  // why a file that is there is not used (empty, unreadable, not UTF-8)
};
// The user's prompt of the type when its file holds usable text, else the built-in one.
PromptChoice EffectivePrompt(std::string_view type);

// Saving checks the text (UTF-8, size, not blank) before anything is written.
base::Error SaveOwnPrompt(std::string_view type, std::string_view text);
// Deletes the user's file; no file is no error.
base::Error ResetOwnPrompt(std::string_view type);

}  // namespace profile
