#include "websocket/http_server.h"

#include <boost/asio/ip/v6_only.hpp>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "websocket/http_session.h"

namespace websocket {

// Accepts connections on one address for as long as the event loop runs.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(const std::shared_ptr<net::io_context>& ioc, std::shared_ptr<Hub> hub, Timings timings)
      : ioc_(*ioc), loop_(ioc), acceptor_(*ioc), retry_(*ioc), hub_(std::move(hub)),
        timings_(timings) {}

  base::Error Open(const tcp::endpoint& endpoint) {
    error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec && endpoint.address().is_v6()) acceptor_.set_option(net::ip::v6_only(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      error_ = ec;
      error_code ignored;
      acceptor_.close(ignored);
      return base::Error::New(
          base::Sprintf("listen tcp %s: %s", endpointText(endpoint).c_str(), ec.message().c_str()));
    }
    return {};
  }
  error_code openError() const { return error_; }
  int port() const { return acceptor_.local_endpoint().port(); }

  void Accept() {
    acceptor_.async_accept(net::make_strand(ioc_),
                           beast::bind_front_handler(&Listener::onAccept, shared_from_this()));
  }

  void Close() {
    error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
  }

 private:
  static std::string endpointText(const tcp::endpoint& endpoint) {
    const std::string address = endpoint.address().to_string();
    return base::Sprintf(endpoint.address().is_v6() ? "[%s]:%d" : "%s:%d", address.c_str(),
                         endpoint.port());
  }

  void onAccept(error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors and the like pass; keep serving after a pause instead of spinning.
      retry_.expires_after(std::chrono::milliseconds(100));
      retry_.async_wait([self = shared_from_this()](error_code wait) {
        if (!wait) self->Accept();
      });
      return;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);  // small messages, latency matters
    std::make_shared<HttpSession>(std::move(socket), hub_, timings_, loop_)->Run();
    Accept();
  }

  net::io_context& ioc_;
  std::weak_ptr<net::io_context> loop_;  // weak: the pending accept holds this listener
  tcp::acceptor acceptor_;
  net::steady_timer retry_;
  std::shared_ptr<Hub> hub_;
  const Timings timings_;
  error_code error_;
};

HttpServer::HttpServer(std::shared_ptr<Hub> hub, Timings timings)
    : hub_(std::move(hub)), timings_(timings) {}

HttpServer::~HttpServer() {
  for (auto& listener : listeners_) listener->Close();
}

base::Error HttpServer::Listen(int port) {
  if (port < 0 || port > 65535) {
    return base::Error::New(base::Sprintf("listen tcp :%d: invalid port", port));
  }
  // With port 0 the two families must still share one port; retry when the one the system
  // picked for IPv4 is taken on IPv6.
  for (int attempt = 0;; ++attempt) {
    auto v4 = std::make_shared<Listener>(ioc_, hub_, timings_);
    if (base::Error err = v4->Open({net::ip::address_v4::loopback(), static_cast<uint16_t>(port)}))
      return err;
    const int bound = v4->port();
    auto v6 = std::make_shared<Listener>(ioc_, hub_, timings_);
    base::Error err6 = v6->Open({net::ip::address_v6::loopback(), static_cast<uint16_t>(bound)});
    const error_code ec6 = v6->openError();
    if (err6 && ec6 == net::error::address_in_use && port == 0 && attempt < 10) {
      v4->Close();
      continue;
    }
    // A machine without IPv6 loopback is served on IPv4 alone; any other failure (the port
    // taken on ::1 by someone else, where browsers looking up localhost may go first) is one.
    const bool noIPv6 = ec6 == net::error::address_family_not_supported ||
                        ec6 == boost::system::errc::address_not_available;
    if (err6 && !noIPv6) {
      v4->Close();
      return err6;
    }
    listeners_.push_back(v4);
    if (!err6) listeners_.push_back(v6);
    port_ = bound;
    return {};
  }
}

void HttpServer::Run() {
  auto work = net::make_work_guard(*ioc_);
  for (auto& listener : listeners_) listener->Accept();
  ioc_->run();
}

void HttpServer::Stop() { ioc_->stop(); }

}  // namespace websocket
