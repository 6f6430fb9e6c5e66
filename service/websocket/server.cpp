#include "websocket/server.h"

#include <cstdlib>
#include <mutex>

#include "base/log.h"
#include "protocol/web_ui.h"
#include "websocket/http_server.h"
#include "websocket/hub.h"

namespace websocket {
namespace {

std::mutex g_mu;
std::shared_ptr<Hub> g_hub;
Timings g_timings = kDefaultTimings;

void overrideFromEnv(const char* key, std::chrono::milliseconds* value) {
  const char* text = std::getenv(key);
  if (text == nullptr || *text == '\0') return;
  char* end = nullptr;
  long long ms = std::strtoll(text, &end, 10);
  if (*end == '\0' && ms > 0) *value = std::chrono::milliseconds(ms);
}

}  // namespace

void SetTimings(const Timings& timings) {
  std::lock_guard lock(g_mu);
  g_timings = timings;
}

Timings EffectiveTimings() {
  Timings t;
  {
    std::lock_guard lock(g_mu);
    t = g_timings;
  }
  overrideFromEnv("QUORVEL_WS_PONG_WAIT_MS", &t.PongWait);
  overrideFromEnv("QUORVEL_WS_PING_MS", &t.PingPeriod);
  overrideFromEnv("QUORVEL_WS_WRITE_WAIT_MS", &t.WriteWait);
  overrideFromEnv("QUORVEL_HTTP_HEADER_WAIT_MS", &t.HeaderWait);
  overrideFromEnv("QUORVEL_HTTP_IDLE_WAIT_MS", &t.IdleWait);
  return t;
}

std::shared_ptr<Hub> InitHub() {
  auto hub = std::make_shared<Hub>();
  hub->Start();
  {
    std::lock_guard lock(g_mu);
    g_hub = hub;
  }
  protocol::SetBroadcastSink([hub](protocol::Message msg) { hub->Broadcast(std::move(msg)); });
  return hub;
}

std::shared_ptr<Hub> CurrentHub() {
  std::lock_guard lock(g_mu);
  return g_hub;
}

base::Error StartServer(int port) {
  std::shared_ptr<Hub> hub = InitHub();
  HttpServer server(hub, EffectiveTimings());
  if (base::Error err = server.Listen(port)) return err;
  base::Logf("🌐 WebSocket сервер запущен на http://localhost:%d", server.port());
  base::Logf("📱 Откройте http://localhost:%d в браузере для просмотра ответов", server.port());
  protocol::SetWebUIServing(server.port(), [hub] { return hub->ClientCount(); });
  server.Run();
  protocol::SetWebUINotServing();
  return base::Error::New("http: Server closed");
}

}  // namespace websocket
