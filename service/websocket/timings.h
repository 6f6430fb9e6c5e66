#pragma once

#include <chrono>

namespace websocket {

// A page's keep-alive rhythm. A page must answer pings: each pong moves the read deadline
// (nothing else does), and a page silent past it is closed. Every write, ping and close gets
// its own deadline so a page that stops reading cannot hold its writer for ever.
struct Timings {
  std::chrono::milliseconds PongWait{60000};    // read deadline after connecting / each pong
  std::chrono::milliseconds PingPeriod{54000};  // ping every period; must stay below PongWait
  std::chrono::milliseconds WriteWait{10000};   // deadline for one message, ping or close
  // Before any upgrade, an HTTP connection is held only while it is used: a request must be
  // whole within HeaderWait of its first byte (a client trickling its headers holds a
  // descriptor no longer), and a kept-alive connection may wait IdleWait for its next request.
  std::chrono::milliseconds HeaderWait{5000};
  std::chrono::milliseconds IdleWait{30000};
};

inline constexpr Timings kDefaultTimings{};

// The timings StartServer uses: those set here (defaults otherwise), each overridden by an
// environment variable when it holds a positive number of milliseconds:
// QUORVEL_WS_PONG_WAIT_MS, QUORVEL_WS_PING_MS, QUORVEL_WS_WRITE_WAIT_MS,
// QUORVEL_HTTP_HEADER_WAIT_MS, QUORVEL_HTTP_IDLE_WAIT_MS. The variables exist
// for process tests, which cannot wait a minute for a keep-alive to run out.
void SetTimings(const Timings& timings);
Timings EffectiveTimings();

}  // namespace websocket
