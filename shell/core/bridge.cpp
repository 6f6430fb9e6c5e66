#include "core/bridge.h"

#include <algorithm>
#include <cctype>

namespace shellcore {

const char* const kConsoleForwardingScript = R"JS((function() {
  var console = window.console || {};
  var handler = function(type, args) {
    try {
      window.webkit.messageHandlers.consoleLog.postMessage({
        type: type,
        message: Array.prototype.slice.call(args).join(' ')
      });
    } catch (e) {}
  };
  var originalLog = console.log;
  var originalError = console.error;
  var originalWarn = console.warn;
  console.log = function() {
    handler('log', arguments);
    if (originalLog) originalLog.apply(console, arguments);
  };
  console.error = function() {
    handler('error', arguments);
    if (originalError) originalError.apply(console, arguments);
  };
  console.warn = function() {
    handler('warn', arguments);
    if (originalWarn) originalWarn.apply(console, arguments);
  };
})();)JS";

std::optional<std::string> ConsoleLine(const std::optional<std::string>& type,
                                       const std::optional<std::string>& message) {
  if (!type || !message) return std::nullopt;
  if (*type == "error") return "🔴 JS Error: " + *message;
  if (*type == "warn") return "🟡 JS Warning: " + *message;
  if (*type == "log") return "🔵 JS Log: " + *message;
  return "JS: " + *message;
}

std::string AboutText(int port) {
  return "A desktop interview assistant with its own built-in server.\n"
         "\n"
         "Version 2.0\n"
         "\n"
         "Features:\n"
         "• Integrated back-end server, started and stopped with the window\n"
         "• Always-on-Top mode (Ctrl+T)\n"
         "• Hide in Screenshots (Ctrl+H): on X11 the assistant's own screenshots leave this "
         "window out; other programs' screenshots, and those taken through a Wayland desktop's "
         "portal, still show it\n"
         "• Zoom controls (Ctrl+0, Ctrl++, Ctrl+-)\n"
         "• Auto-save window position and size\n"
         "• Real-time connection status\n"
         "\n"
         "Server Port: " +
         std::to_string(port);
}

bool MayOpenExternally(const std::string& url) {
  size_t colon = url.find(':');
  if (colon == std::string::npos) return false;
  std::string scheme = url.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

}  // namespace shellcore
