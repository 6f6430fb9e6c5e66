#include "audio/echo_capture.h"

#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>

#include "base/text.h"
#include "config/config.h"
#include "console/console.h"
#include "protocol/message.h"

namespace audio::internal {
namespace {

std::atomic<bool> g_warnedMode{false};
std::atomic<bool> g_noticed{false};

constexpr const char* kRepeatNotice =
    "💡 Микрофон повторяет то, что звучит из динамиков, а эхоподавление выключено: "
    "включите его (ECHO_CANCEL=auto) или наденьте наушники";

std::string statusLine() {
  std::optional<EchoStatus> s = LastEchoStatus();
  if (!s) return "";
  if (!s->cancelling) return "🔇 Эхоподавление: выключено (ECHO_CANCEL=off)";
  std::string line = "🔇 Эхоподавление: включено";
  if (s->delayMs) line += base::Sprintf(", задержка %.0f мс", *s->delayMs);
  if (s->removedDb) line += base::Sprintf(", убрано эха %.1f дБ", *s->removedDb);
  return line;
}

// Registered with the console's status once the first two-device streams open.
void registerStatus() {
  static std::once_flag once;
  std::call_once(once, [] { console::SetStatusLine("echo", statusLine); });
}

}  // namespace

std::shared_ptr<EchoCanceller> EchoForStreams(size_t sources) {
  if (sources != 2) return nullptr;
  bool known = true;
  const std::string text = config::Get()->EchoCancel;
  EchoMode mode = ParseEchoMode(text, &known);
  if (!known && !g_warnedMode.exchange(true)) {
    console::CleanPrintf("⚠️ ECHO_CANCEL=%s: ожидается auto, on или off; используется auto",
                         text.c_str());
  }
  auto c = std::make_shared<EchoCanceller>(mode != EchoMode::Off);
  PublishEchoCanceller(c);
  registerStatus();
  return c;
}

void EchoRecordingEnded(const EchoCanceller& canceller) {
  EchoStatus s = canceller.Status();
  protocol::Message m = protocol::NewBroadcast("echo_status", statusLine());
  protocol::Json meta = protocol::Json::object();
  meta["enabled"] = s.cancelling;
  meta["delay_ms"] = s.delayMs ? protocol::Json(std::round(*s.delayMs)) : protocol::Json();
  meta["removed_db"] =
      s.removedDb ? protocol::Json(std::round(*s.removedDb * 10) / 10) : protocol::Json();
  meta["microphone_repeats_speakers"] = s.microphoneRepeatsSpeakers;
  m.Metadata = std::move(meta);
  protocol::Broadcast(m);
  if (!s.cancelling && s.microphoneRepeatsSpeakers && !g_noticed.exchange(true)) {
    console::CleanPrint(kRepeatNotice);
    protocol::Message n = protocol::NewBroadcast("notice", kRepeatNotice);
    n.Metadata = protocol::Json{{"kind", "info"}, {"id", "echo"}};
    protocol::Broadcast(n);
  }
}

}  // namespace audio::internal
