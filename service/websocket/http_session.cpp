#include "websocket/http_session.h"

#include <utility>

#include "base/log.h"
#include "websocket/client.h"
#include "websocket/page.h"

namespace websocket {
namespace {

// Browsers send sizeable cookie headers even to localhost; bodies are never read.
constexpr std::uint32_t kHeaderLimit = 1u << 20;
constexpr std::uint64_t kBodyLimit = 1u << 20;

Response statusResponse(const Request& req, http::status status) {
  Response res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::string(http::obsolete_reason(status));
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  return res;
}

}  // namespace

HttpSession::HttpSession(tcp::socket socket, std::shared_ptr<Hub> hub, Timings timings)
    : socket_(std::move(socket)), hub_(std::move(hub)), timings_(timings) {}

void HttpSession::Run() { readRequest(); }

void HttpSession::readRequest() {
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(kBodyLimit);
  http::async_read(socket_, buffer_, *parser_,
                   beast::bind_front_handler(&HttpSession::onRead, shared_from_this()));
}

void HttpSession::onRead(error_code ec, std::size_t) {
  if (ec == http::error::end_of_stream) {
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    return;
  }
  if (ec) return;  // the connection goes with the session
  Request req = parser_->release();
  const Route route = RouteFor(req.target());

  if (!IsLoopbackHost(req[http::field::host])) {
    if (route == Route::kWebSocket)
      base::LogLine("WebSocket upgrade error: request host not allowed");
    return send(statusResponse(req, http::status::forbidden));
  }
  if (route == Route::kPage) return send(ServeModernUI(req));

  UpgradeCheck check = CheckUpgrade(req);
  if (!check.ok()) {
    base::Logf("WebSocket upgrade error: %s", check.error.c_str());
    Response res = statusResponse(req, check.status);
    if (check.status == http::status::bad_request)
      res.set(http::field::sec_websocket_version, "13");
    return send(std::move(res));
  }
  std::make_shared<Client>(std::move(socket_), hub_, timings_)->Start(std::move(req));
}

template <class Message>
void HttpSession::send(Message&& msg) {
  auto sp = std::make_shared<std::decay_t<Message>>(std::forward<Message>(msg));
  http::async_write(socket_, *sp, [self = shared_from_this(), sp](error_code ec, std::size_t) {
    self->onWrite(ec, sp->need_eof());
  });
}

void HttpSession::onWrite(error_code ec, bool close) {
  if (ec) return;
  if (close) {
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    return;
  }
  readRequest();
}

}  // namespace websocket
