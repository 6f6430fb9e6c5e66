#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "protocol/message.h"
#include "websocket/buffered_socket.h"
#include "websocket/handlers.h"
#include "websocket/hub.h"
#include "websocket/net.h"
#include "websocket/request_checks.h"
#include "websocket/send_queue.h"
#include "websocket/timings.h"

namespace websocket {

// Incoming messages larger than this end the connection (close 1009). No page command comes
// anywhere near it; without a limit one request could make the service allocate without end.
inline constexpr std::size_t kMaxIncomingMessage = 64u << 20;

// One page's WebSocket. Its reader decodes commands and hands them, one at a time, to a
// worker thread of its own (handlers may block, the network thread must not); the next
// message is read only after the handler is done. Its messages are written by whoever queues
// them (see SendQueue); the network thread only takes over the writing while the socket is
// full, pings, and says goodbye when the queue is closed. Control frames, the handshake and
// reading stay with Beast. All of the network thread's work on it runs on one strand.
class Client : public std::enable_shared_from_this<Client>, private Replier {
 public:
  // `loop` is the event loop the socket belongs to (see handOff).
  Client(tcp::socket socket, std::shared_ptr<Hub> hub, Timings timings,
         std::weak_ptr<net::io_context> loop);
  ~Client() override;

  // Completes an upgrade that CheckUpgrade already accepted, then registers with the hub and
  // starts both pumps.
  void Start(Request req);

 private:
  using Clock = std::chrono::steady_clock;
  struct CommandWorker;

  void onAccept(error_code ec);

  void readNext();
  void onRead(error_code ec, std::size_t bytes);
  void handOff(std::string text);
  void runCommand(const std::string& text);
  void finishReading();

  void flushWrites();
  void sayGoodbye();
  void armPing();

  // A time point and the one timer that wakes at it; passing the time point shuts the page.
  struct Deadline {
    explicit Deadline(const net::any_io_executor& ex) : timer(ex) {}
    net::steady_timer timer;
    Clock::time_point at = Clock::time_point::max();
    bool waiting = false;
  };
  void setDeadline(Deadline& d, Clock::time_point at);
  void armDeadline(Deadline& d);

  // Closes the connection and the send queue; the reader then unregisters. Idempotent.
  void shutdown();

  void Reply(protocol::Message msg) override;

  std::shared_ptr<SendQueue> queue_;  // before ws_, which writes into it
  bws::stream<BufferedSocket> ws_;
  std::shared_ptr<Hub> hub_;
  const Timings timings_;
  std::weak_ptr<net::io_context> loop_;
  std::shared_ptr<CommandWorker> worker_;

  beast::flat_buffer readBuf_;

  net::steady_timer pingTimer_;
  Deadline readDeadline_;
  Deadline writeDeadline_;

  bool awaitingWritable_ = false;
  bool closing_ = false;
  bool dead_ = false;
  bool readerDone_ = false;
  bool registered_ = false;
};

}  // namespace websocket
