#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "websocket/net.h"

namespace websocket {

// How much a page's connection may hold in user space beyond the kernel's socket buffer.
inline constexpr std::size_t kWriteBufferLimit = 256 * 1024;

// The TCP socket under a page's WebSocket, with a write buffer in front of it.
//
// Without it every WebSocket frame costs one system call, and the network thread drains a
// page's send queue far slower than the hub fills it: a burst of a few hundred stream pieces
// (one network read of a fast model) would overflow the 256-message queue of a page that is
// reading perfectly well, and drop it. Here a frame write completes as soon as its bytes are
// copied, and whatever piled up meanwhile goes out in one write. A page that stops reading
// still backs everything up: the kernel's buffers, then this one (writes then wait, under
// the write deadline), then its send queue, and the hub drops it. Beast's control frames
// and the writer's batches of data frames both pass through here; each write is appended
// whole and in order, so frames never interleave.
class BufferedSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;
  using lowest_layer_type = tcp::socket;

  explicit BufferedSocket(tcp::socket socket)
      : state_(std::make_shared<State>(std::move(socket))) {}

  executor_type get_executor() noexcept { return state_->socket.get_executor(); }
  tcp::socket& next_layer() noexcept { return state_->socket; }
  tcp::socket& lowest_layer() noexcept { return state_->socket; }

  template <class MutableBufferSequence, class ReadHandler>
  auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
    return state_->socket.async_read_some(buffers, std::forward<ReadHandler>(handler));
  }

  template <class ConstBufferSequence, class WriteHandler>
  auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
    return net::async_initiate<WriteHandler, void(error_code, std::size_t)>(
        [state = state_](auto h, const ConstBufferSequence& b) {
          State::StartWrite(state, b, std::move(h));
        },
        handler, buffers);
  }

  // Completes once everything written so far is on the wire (or the connection failed).
  template <class Handler>
  void async_flush(Handler&& handler) {
    State::WhenFlushed(state_, std::forward<Handler>(handler));
  }

 private:
  // Shared with the operations in flight, so their completion never outlives the buffers.
  struct State {
    explicit State(tcp::socket s) : socket(std::move(s)) {}

    // A write that has to wait for room, or a flush waiter; completed once.
    struct Waiter {
      virtual ~Waiter() = default;
      virtual void Complete(error_code ec) = 0;
    };
    template <class Handler>
    struct WaiterFor : Waiter {
      WaiterFor(Handler h, executor_type ex, std::size_t n)
          : handler(std::move(h)), work(net::make_work_guard(ex)), bytes(n) {}
      void Complete(error_code ec) override {
        auto ex = net::get_associated_executor(handler, work.get_executor());
        net::post(ex, beast::bind_front_handler(std::move(handler), ec, ec ? 0 : bytes));
        work.reset();
      }
      Handler handler;
      net::executor_work_guard<executor_type> work;
      std::size_t bytes;
    };
    // Flush waiters take only the error.
    template <class Handler>
    struct FlushWaiter : Waiter {
      FlushWaiter(Handler h, executor_type ex)
          : handler(std::move(h)), work(net::make_work_guard(ex)) {}
      void Complete(error_code ec) override {
        auto ex = net::get_associated_executor(handler, work.get_executor());
        net::post(ex, beast::bind_front_handler(std::move(handler), ec));
        work.reset();
      }
      Handler handler;
      net::executor_work_guard<executor_type> work;
    };

    template <class ConstBufferSequence, class Handler>
    static void StartWrite(const std::shared_ptr<State>& self, const ConstBufferSequence& buffers,
                           Handler handler) {
      const std::size_t n = net::buffer_size(buffers);
      auto waiter =
          std::make_unique<WaiterFor<Handler>>(std::move(handler), self->socket.get_executor(), n);
      const bool room =
          self->blocked.empty() && (self->pending.size() < kWriteBufferLimit || !self->flushing);
      if (self->error || n == 0 || room) {
        if (!self->error) self->append(buffers);
        waiter->Complete(self->error);
        self->kick(self);
        return;
      }
      // Full: the bytes join, in order, as the write in flight makes room.
      std::string bytes;
      bytes.reserve(n);
      for (auto b : beast::buffers_range_ref(buffers)) {
        bytes.append(static_cast<const char*>(b.data()), b.size());
      }
      self->blocked.emplace_back(std::move(waiter), std::move(bytes));
    }

    template <class Handler>
    static void WhenFlushed(const std::shared_ptr<State>& self, Handler handler) {
      auto waiter = std::make_unique<FlushWaiter<std::decay_t<Handler>>>(
          std::move(handler), self->socket.get_executor());
      if (self->error || (!self->flushing && self->pending.empty())) {
        waiter->Complete(self->error);
        return;
      }
      self->flushWaiters.push_back(std::move(waiter));
    }

    template <class ConstBufferSequence>
    void append(const ConstBufferSequence& buffers) {
      for (auto b : beast::buffers_range_ref(buffers)) {
        pending.append(static_cast<const char*>(b.data()), b.size());
      }
    }

    void kick(const std::shared_ptr<State>& self) {
      if (flushing || error || pending.empty()) return;
      flushing = true;
      inflight.swap(pending);
      pending.clear();
      net::async_write(socket, net::buffer(inflight),
                       [self](error_code ec, std::size_t) { self->onFlushed(self, ec); });
    }

    void onFlushed(const std::shared_ptr<State>& self, error_code ec) {
      flushing = false;
      inflight.clear();
      if (ec && !error) error = ec;
      while (!blocked.empty() && (error || pending.size() < kWriteBufferLimit)) {
        auto [waiter, bytes] = std::move(blocked.front());
        blocked.pop_front();
        if (!error) pending.append(bytes);
        waiter->Complete(error);
      }
      kick(self);
      if (error || (!flushing && pending.empty())) {
        auto waiters = std::move(flushWaiters);
        flushWaiters.clear();
        for (auto& w : waiters) w->Complete(error);
      }
    }

    tcp::socket socket;
    std::string pending;   // accepted, waiting for the write in flight to finish
    std::string inflight;  // being written
    bool flushing = false;
    error_code error;  // the first write failure; every later write gets it
    std::deque<std::pair<std::unique_ptr<Waiter>, std::string>> blocked;  // writes waiting
    std::deque<std::unique_ptr<Waiter>> flushWaiters;
  };

  std::shared_ptr<State> state_;
};

// Closing the WebSocket ends with a teardown of the layer below: first get the buffered
// bytes (the close frame among them) out, then do what Beast does for a plain socket.
void teardown(beast::role_type role, BufferedSocket& socket, error_code& ec);

template <class TeardownHandler>
void async_teardown(beast::role_type role, BufferedSocket& socket, TeardownHandler&& handler) {
  socket.async_flush(
      [role, &socket, h = std::forward<TeardownHandler>(handler)](error_code) mutable {
        bws::async_teardown(role, socket.next_layer(), std::move(h));
      });
}

}  // namespace websocket
