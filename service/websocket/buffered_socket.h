#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "websocket/net.h"
#include "websocket/send_queue.h"

namespace websocket {

// The TCP socket under a page's WebSocket, whose writing side is the page's send queue.
//
// Beast writes only the handshake and the control frames (ping, pong, close); the page's
// messages are framed by the gateway and go into the same queue from whichever thread makes
// them (see SendQueue). Passing Beast's writes through the queue as well keeps every frame
// whole and in order, whoever wrote it. A write completes as soon as the queue has its bytes.
// Reading is Beast's, straight from the socket.
class BufferedSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;
  using lowest_layer_type = tcp::socket;

  BufferedSocket(tcp::socket socket, std::shared_ptr<SendQueue> queue)
      : socket_(std::move(socket)), queue_(std::move(queue)) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  tcp::socket& next_layer() noexcept { return socket_; }
  tcp::socket& lowest_layer() noexcept { return socket_; }
  const std::shared_ptr<SendQueue>& queue() const noexcept { return queue_; }

  template <class MutableBufferSequence, class ReadHandler>
  auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
    return socket_.async_read_some(buffers, std::forward<ReadHandler>(handler));
  }

  template <class ConstBufferSequence, class WriteHandler>
  auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
    return net::async_initiate<WriteHandler, void(error_code, std::size_t)>(
        [this](auto h, const ConstBufferSequence& b) {
          std::string bytes;
          bytes.reserve(net::buffer_size(b));
          for (auto piece : beast::buffers_range_ref(b)) {
            bytes.append(static_cast<const char*>(piece.data()), piece.size());
          }
          error_code ec;
          if (!queue_->PushControl(bytes)) ec = net::error::broken_pipe;
          const std::size_t n = ec ? 0 : bytes.size();
          auto ex = net::get_associated_executor(h, socket_.get_executor());
          net::post(ex, beast::bind_front_handler(std::move(h), ec, n));
        },
        handler, buffers);
  }

  // Completes once everything queued so far is in the socket (or the socket failed).
  template <class Handler>
  void async_flush(Handler&& handler) {
    auto h = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
    auto ex = socket_.get_executor();
    queue_->WhenDrained([h, ex](bool ok) {
      error_code ec = ok ? error_code{} : error_code(net::error::broken_pipe);
      net::post(ex, [h, ec]() mutable { (*h)(ec); });
    });
  }

 private:
  tcp::socket socket_;
  std::shared_ptr<SendQueue> queue_;
};

// Closing the WebSocket ends with a teardown of the layer below: first get the queued bytes
// (the close frame among them) out, then let go of the descriptor and do what Beast does for a
// plain socket.
void teardown(beast::role_type role, BufferedSocket& socket, error_code& ec);

template <class TeardownHandler>
void async_teardown(beast::role_type role, BufferedSocket& socket, TeardownHandler&& handler) {
  socket.async_flush(
      [role, &socket, h = std::forward<TeardownHandler>(handler)](error_code) mutable {
        socket.queue()->Detach();
        bws::async_teardown(role, socket.next_layer(), std::move(h));
      });
}

}  // namespace websocket
