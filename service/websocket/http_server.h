#pragma once

#include <memory>
#include <vector>

#include "base/error.h"
#include "websocket/hub.h"
#include "websocket/net.h"
#include "websocket/timings.h"

namespace websocket {

class Listener;

// The gateway's HTTP server: the loopback listeners and the network thread's event loop.
// StartServer runs one for the life of the process; tests run their own and stop them.
class HttpServer {
 public:
  HttpServer(std::shared_ptr<Hub> hub, Timings timings);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds 127.0.0.1 and, where the machine has IPv6, ::1 on the port (0: one the system
  // picks, the same for both). Nothing but the loopback is ever bound.
  base::Error Listen(int port);
  int port() const { return port_; }

  // Serves on the calling thread until Stop.
  void Run();
  // From any thread.
  void Stop();

 private:
  base::Error bindOne(const tcp::endpoint& endpoint, bool optional);

  // Shared so that a page's command in flight on its worker thread keeps the loop alive: the
  // page it holds may be the last reference to it, and its timers need the loop to go.
  std::shared_ptr<net::io_context> ioc_ = std::make_shared<net::io_context>(1);
  std::shared_ptr<Hub> hub_;
  const Timings timings_;
  std::vector<std::shared_ptr<Listener>> listeners_;
  int port_ = 0;
};

}  // namespace websocket
