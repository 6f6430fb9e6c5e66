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
// What is read and thrown away after a refusal, so that closing with the client's bytes still
// unread does not reset the connection before it has read our answer.
constexpr std::size_t kDrainChunk = 64 << 10;

Response statusResponse(unsigned version, bool keepAlive, http::status status) {
  Response res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::string(http::obsolete_reason(status));
  res.keep_alive(keepAlive);
  res.prepare_payload();
  return res;
}

Response statusResponse(const Request& req, http::status status) {
  return statusResponse(req.version(), req.keep_alive(), status);
}

}  // namespace

HttpSession::HttpSession(tcp::socket socket, std::shared_ptr<Hub> hub, Timings timings,
                         std::weak_ptr<net::io_context> loop)
    : socket_(std::move(socket)),
      hub_(std::move(hub)),
      timings_(timings),
      loop_(std::move(loop)),
      deadline_(socket_.get_executor()) {}

void HttpSession::Run() { readRequest(); }

void HttpSession::arm(std::chrono::milliseconds after) {
  deadline_.expires_after(after);
  deadline_.async_wait([weak = weak_from_this()](error_code ec) {
    if (ec) return;  // disarmed or re-armed
    if (auto self = weak.lock()) {
      error_code ignored;
      self->socket_.close(ignored);  // ends whatever read or write is pending
    }
  });
}

void HttpSession::disarm() { deadline_.cancel(); }

void HttpSession::readRequest() {
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(kBodyLimit);
  if (buffer_.size() > 0) return readHeader();  // the next request has begun already
  // Idle until the first byte of the next request; from then on the header deadline runs.
  arm(timings_.IdleWait);
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
    if (ec) return;
    self->readHeader();
  });
}

void HttpSession::readHeader() {
  arm(timings_.HeaderWait);
  http::async_read(socket_, buffer_, *parser_,
                   beast::bind_front_handler(&HttpSession::onRead, shared_from_this()));
}

void HttpSession::onRead(error_code ec, std::size_t) {
  disarm();
  if (ec == http::error::end_of_stream) {
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    return;
  }
  if (ec) {
    // A parsed request line has set the target; a valid one is never empty.
    http::status status = StatusForUnreadableRequest(ec, !parser_->get().target().empty());
    if (status != http::status::unknown && socket_.is_open()) refuse(status);
    return;  // otherwise the connection goes with the session
  }
  Request req = parser_->release();
  if (!IsSupportedVersion(req.version())) return refuse(http::status::bad_request);
  head_ = req.method() == http::verb::head;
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
  std::make_shared<Client>(std::move(socket_), hub_, timings_, loop_)->Start(std::move(req));
}

// A request that cannot be read gets its status, and the connection ends: what follows in the
// stream cannot be told apart from the broken request any more.
void HttpSession::refuse(http::status status) {
  head_ = false;
  send(statusResponse(11, false, status));
}

template <class Message>
void HttpSession::send(Message&& msg) {
  using Header = typename std::decay_t<Message>::header_type;
  if (msg.result() == http::status::method_not_allowed && msg.find(http::field::allow) == msg.end())
    msg.set(http::field::allow, "GET");
  arm(timings_.WriteWait);
  if (head_) {
    // The answer to a HEAD is the header of the answer a GET would get, Content-Length
    // included, and no body.
    auto sp = std::make_shared<http::response<http::empty_body>>(Header(std::move(msg.base())));
    http::async_write(socket_, *sp, [self = shared_from_this(), sp](error_code ec, std::size_t) {
      self->onWrite(ec, !sp->keep_alive());
    });
    return;
  }
  auto sp = std::make_shared<std::decay_t<Message>>(std::forward<Message>(msg));
  http::async_write(socket_, *sp, [self = shared_from_this(), sp](error_code ec, std::size_t) {
    self->onWrite(ec, sp->need_eof());
  });
}

void HttpSession::onWrite(error_code ec, bool close) {
  disarm();
  if (ec) return;
  if (close) {
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    arm(timings_.HeaderWait);
    return drain();
  }
  readRequest();
}

void HttpSession::drain() {
  buffer_.consume(buffer_.size());
  socket_.async_read_some(buffer_.prepare(kDrainChunk),
                          [self = shared_from_this()](error_code ec, std::size_t) {
                            if (ec) return self->disarm();  // the peer closed: done
                            self->drain();
                          });
}

}  // namespace websocket
