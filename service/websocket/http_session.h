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
// Until the upgrade the connection lives on deadlines (Timings::HeaderWait, IdleWait,
// WriteWait); a request that cannot be read is answered 400/413/414/431 and the connection
// closed.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, std::shared_ptr<Hub> hub, Timings timings,
              std::weak_ptr<net::io_context> loop);
  void Run();

 private:
  void readRequest();
  void readHeader();
  void onRead(error_code ec, std::size_t bytes);
  void refuse(http::status status);
  template <class Message>
  void send(Message&& msg);
  void onWrite(error_code ec, bool close);
  void drain();
  // Closes the socket unless disarmed (or re-armed) within `after`.
  void arm(std::chrono::milliseconds after);
  void disarm();

  tcp::socket socket_;
  std::shared_ptr<Hub> hub_;
  const Timings timings_;
  std::weak_ptr<net::io_context> loop_;
  net::steady_timer deadline_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool head_ = false;  // the request being answered is a HEAD
};

}  // namespace websocket
