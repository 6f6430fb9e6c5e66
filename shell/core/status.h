#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace shellcore {

// Colours of the status label. Default is the toolkit's own text colour, used only until
// the first status update.
enum class StatusColor { Default, Orange, Red, Green };

struct Status {
  std::string text;
  StatusColor color = StatusColor::Default;
  bool operator==(const Status&) const = default;
};

// The strip's text before anything has happened.
inline constexpr const char* kInitialStatusText = "🔄 Starting server...";

Status StartingNotice();
Status BinaryNotFound(const std::string& path);
Status FailedToStart(const std::string& description);
Status WaitingForConnection();
Status Connected(int port);
Status NotResponding();
Status ExitedWithCode(int code);
Status FailedToLoadPage(const std::string& description);
Status FailedToConnect(const std::string& description);
// What a poll of the service shows: connected only when it answered with status 200.
Status PollResult(bool answeredOk, int port);

// Conversation mode, as the service announces it on its console: true for its "listening"
// line, false for its "stopped listening" line, none for any other output.
std::optional<bool> ListeningFromOutput(std::string_view output);
// The strip says so while the service listens to the call.
Status WithListening(Status status, bool listening);

const char* ColorName(StatusColor color);  // "default", "orange", "red", "green"
// "#rrggbb" of the platform's system colours; empty for Default.
const char* ColorHex(StatusColor color);

}  // namespace shellcore
