#pragma once

#include <optional>
#include <string>

namespace shellcore {

// Injected at document start into every frame: forwards console.log, console.warn and
// console.error (nothing else) to the "consoleLog" message handler, then calls the original.
extern const char* const kConsoleForwardingScript;

// The line printed for a console message from the page; none when the body was malformed
// (type or message missing or not a string).
std::optional<std::string> ConsoleLine(const std::optional<std::string>& type,
                                       const std::optional<std::string>& message);

// The About box's informative text.
std::string AboutText(int port);

// Only these schemes are handed to the desktop's default handler: a page showing model
// answers must not be able to launch arbitrary local handlers (file:, custom schemes).
bool MayOpenExternally(const std::string& url);

}  // namespace shellcore
