#pragma once

#include <string>
#include <string_view>

// UTF-8 one character at a time, for the code that reads words out of transcripts. Text from
// the network may be broken anywhere; a broken byte must never swallow the valid text after it.
namespace base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the character at s[i] and moves i past it. A byte that does not begin a well-formed
// sequence (a stray continuation byte, a sequence cut short or interrupted, an overlong form, a
// surrogate, a value past U+10FFFF) reads as U+FFFD and moves i on by that one byte only, so
// the characters after it are read as they are. i must be below s.size().
char32_t NextChar(std::string_view s, size_t& i);

// Appends c in UTF-8; a value that is no character (a surrogate, past U+10FFFF) as U+FFFD.
void AppendChar(std::string& out, char32_t c);

// Lower case for the alphabets of our transcripts: ASCII, Latin-1's letters and Cyrillic
// (А..Я, Ѐ..Џ with Ё). Anything else is returned as it is.
char32_t LowerChar(char32_t c);

}  // namespace base
