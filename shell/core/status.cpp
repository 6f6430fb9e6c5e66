#include "core/status.h"

namespace shellcore {

Status StartingNotice() { return {"🚀 Starting server...", StatusColor::Orange}; }
Status BinaryNotFound(const std::string& path) {
  return {"❌ Server binary not found at: " + path, StatusColor::Red};
}
Status FailedToStart(const std::string& description) {
  return {"❌ Failed to start server: " + description, StatusColor::Red};
}
Status WaitingForConnection() {
  return {"🔄 Server starting... Waiting for connection...", StatusColor::Orange};
}
Status Connected(int port) {
  return {"✅ Connected to server on port " + std::to_string(port), StatusColor::Green};
}
Status NotResponding() { return {"⚠️ Server running but not responding...", StatusColor::Orange}; }
Status ExitedWithCode(int code) {
  return {"❌ Server exited with code " + std::to_string(code), StatusColor::Red};
}
Status FailedToLoadPage(const std::string& description) {
  return {"❌ Failed to load page: " + description, StatusColor::Red};
}
Status FailedToConnect(const std::string& description) {
  return {"❌ Failed to connect: " + description, StatusColor::Red};
}

Status PollResult(bool answeredOk, int port) { return answeredOk ? Connected(port) : NotResponding(); }

std::optional<bool> ListeningFromOutput(std::string_view output) {
  // One read may hold several lines; the last announcement in it counts.
  const size_t on = output.rfind("🎧 Слушаю разговор");
  const size_t off = output.rfind("🔇 Режим разговора выключен");
  if (on == std::string_view::npos && off == std::string_view::npos) return std::nullopt;
  if (off == std::string_view::npos) return true;
  if (on == std::string_view::npos) return false;
  return on > off;
}

Status WithListening(Status status, bool listening) {
  if (listening && status.color == StatusColor::Green) status.text += " · 🎧 Listening to the call";
  return status;
}

const char* ColorName(StatusColor color) {
  switch (color) {
    case StatusColor::Orange: return "orange";
    case StatusColor::Red: return "red";
    case StatusColor::Green: return "green";
    case StatusColor::Default: break;
  }
  return "default";
}

const char* ColorHex(StatusColor color) {
  switch (color) {
    case StatusColor::Orange: return "#ff9500";
    case StatusColor::Red: return "#ff3b30";
    case StatusColor::Green: return "#34c759";
    case StatusColor::Default: break;
  }
  return "";
}

}  // namespace shellcore
