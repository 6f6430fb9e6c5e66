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
  // How long broadcasts wait for a page whose queue is full and which reads nothing meanwhile
  // before the hub drops it (see Hub). Far below WriteWait: the other pages wait with it.
  std::chrono::milliseconds DropAfter{1000};
};

inline constexpr Timings kDefaultTimings{};

// The timings StartServer uses: those set here (defaults otherwise), each overridden by an
// environment variable when it holds a positive number of milliseconds:
// QUORVEL_WS_PONG_WAIT_MS, QUORVEL_WS_PING_MS, QUORVEL_WS_WRITE_WAIT_MS,
// QUORVEL_WS_DROP_AFTER_MS. The variables exist
// for process tests, which cannot wait a minute for a keep-alive to run out.
void SetTimings(const Timings& timings);
Timings EffectiveTimings();

}  // namespace websocket
