#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

// What a profile text may be and how it is read out of the bytes a user hands over: checked
// UTF-8 for plain text and Markdown, poppler's text for a PDF. Pure functions, no files.
namespace profile {

enum class Format { Markdown, Text, Pdf };

// The largest file taken for one part (a PDF with pictures is large; its text is not), and the
// largest text of one part, pasted or taken out of a PDF. Past these nothing is written.
inline constexpr std::size_t kMaxFileBytes = 4u << 20;
inline constexpr std::size_t kMaxTextBytes = 1u << 20;

// ".md" / ".markdown", ".txt" / ".text", ".pdf", in any case; nullopt for anything else.
std::optional<Format> FormatFromFileName(std::string_view fileName);
// The extension a part is stored with: ".md", ".txt", ".pdf".
std::string_view Extension(Format f);

// The text of a file's bytes: UTF-8 checked (a byte-order mark is dropped; NUL and other
// control characters except tab, line feed and carriage return are refused), a PDF's text
// extracted page by page. Errors are the user's words: what is wrong and with which limit.
base::Result<std::string> TextFromBytes(std::string_view bytes, Format f);

// Where the first invalid UTF-8 sequence starts, or npos when the whole text is valid.
std::size_t InvalidUtf8At(std::string_view text);

// A profile's name becomes a directory name: letters of any script, digits, space and
// - _ . + @ ( ); no / \ or "..", no control character, not starting with "." or a space, at
// most 64 characters.
base::Error ValidateName(std::string_view name);

// Size shown to the user: characters (code points) and an estimate of the model's tokens.
std::size_t CountChars(std::string_view utf8);
std::size_t EstimateTokens(std::string_view utf8);

}  // namespace profile
