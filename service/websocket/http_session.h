#pragma once

#include <memory>
#include <optional>

#include "websocket/hub.h"
#include "websocket/net.h"
#include "websocket/request_checks.h"
#include "websocket/timings.h"

namespace websocket {

// One HTTP connection: reads requests one after another (keep-alive), refuses any that do
// not name the loopback as Host, serves the page, and hands "/ws" upgrades over to a Client.
// No read, write or idle time-outs: only local programs can connect.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, std::shared_ptr<Hub> hub, Timings timings);
  void Run();

 private:
  void readRequest();
  void onRead(error_code ec, std::size_t bytes);
  template <class Message>
  void send(Message&& msg);
  void onWrite(error_code ec, bool close);

  tcp::socket socket_;
  std::shared_ptr<Hub> hub_;
  const Timings timings_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace websocket
