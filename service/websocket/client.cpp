#include "websocket/client.h"

#include <exception>
#include <thread>
#include <utility>

#include "base/channel.h"
#include "base/log.h"

namespace websocket {

// The page's command handlers run here, one at a time. The reader never hands over a second
// command before the first is done, so the inbox holds at most one. A command in flight holds
// its connection: if a deadline shuts the connection meanwhile, the reader must still come
// back round after the command to unregister the page, or the hub would count it forever.
// A command also holds the event loop: when the server stops meanwhile, the command's hold
// may be the page's last, and the page's timers must go before the loop does.
struct Client::CommandWorker {
  struct Command {
    std::shared_ptr<net::io_context> loop;  // first, so released last
    std::shared_ptr<Client> client;
    std::string text;
  };
  base::Channel<Command> inbox{1};
};

Client::Client(tcp::socket socket, std::shared_ptr<Hub> hub, Timings timings,
               std::weak_ptr<net::io_context> loop)
    : queue_(std::make_shared<SendQueue>(socket.native_handle())),
      ws_(std::move(socket), queue_),
      hub_(std::move(hub)),
      timings_(timings),
      loop_(std::move(loop)),
      pingTimer_(ws_.get_executor()),
      readDeadline_(ws_.get_executor()),
      writeDeadline_(ws_.get_executor()) {}

Client::~Client() {
  queue_->SetHooks(nullptr, nullptr);
  queue_->Close();
  queue_->Detach();  // the socket closes with this object
  if (worker_) worker_->inbox.Close();
}

void Client::Start(Request req) {
  // Deadlines are ours (see Timings); Beast's own idle handling would ping on its own clock.
  ws_.set_option(
      bws::stream_base::timeout{bws::stream_base::none(), bws::stream_base::none(), false});
  ws_.read_message_max(kMaxIncomingMessage);
  ws_.auto_fragment(false);
  ws_.text(true);
  ws_.control_callback([this](bws::frame_type kind, beast::string_view) {
    // Only a pong proves the page is alive; its other messages do not move the deadline.
    if (kind == bws::frame_type::pong) setDeadline(readDeadline_, Clock::now() + timings_.PongWait);
  });
  std::weak_ptr<Client> weak = weak_from_this();
  auto onStrand = [weak, ex = ws_.get_executor()](void (Client::*step)()) {
    return [weak, ex, step] {
      net::post(ex, [weak, step] {
        if (auto self = weak.lock()) (self.get()->*step)();
      });
    };
  };
  queue_->SetHooks(onStrand(&Client::flushWrites), onStrand(&Client::sayGoodbye));
  ws_.async_accept(req, beast::bind_front_handler(&Client::onAccept, shared_from_this()));
}

void Client::onAccept(error_code ec) {
  if (ec) {
    base::Logf("WebSocket upgrade error: %s", ec.message().c_str());
    shutdown();
    return;
  }
  hub_->Register(queue_);
  registered_ = true;
  setDeadline(readDeadline_, Clock::now() + timings_.PongWait);
  armPing();
  readNext();
}

// ---- reader ----

void Client::readNext() {
  if (dead_) return finishReading();
  ws_.async_read(readBuf_, beast::bind_front_handler(&Client::onRead, shared_from_this()));
}

void Client::onRead(error_code ec, std::size_t) {
  if (ec) {
    if (ec == bws::error::closed && !IsRoutineClose(ws_.reason().code)) {
      base::Logf("WebSocket error: %s", CloseErrorText(ws_.reason()).c_str());
    }
    return finishReading();
  }
  std::string text = beast::buffers_to_string(readBuf_.data());
  readBuf_.consume(readBuf_.size());
  handOff(std::move(text));
}

void Client::handOff(std::string text) {
  if (!worker_) {
    worker_ = std::make_shared<CommandWorker>();
    std::thread([worker = worker_] {
      while (auto command = worker->inbox.Receive()) {
        command->client->runCommand(command->text);
      }
    }).detach();
  }
  // On the network thread, inside the running loop: the lock cannot fail.
  worker_->inbox.TrySend({loop_.lock(), shared_from_this(), std::move(text)});
}

// On the worker thread.
void Client::runCommand(const std::string& text) {
  base::Result<protocol::ClientMessage> msg = protocol::ParseClientMessage(text);
  if (!msg.ok()) {
    base::Logf("Error parsing client message: %s", msg.error().message().c_str());
  } else {
    Dispatch(msg.value(), *this);
  }
  // Back to the strand (a timer's executor never changes, so reading it here is safe).
  net::post(pingTimer_.get_executor(), [self = shared_from_this()] { self->readNext(); });
}

void Client::finishReading() {
  if (readerDone_) return;
  readerDone_ = true;
  if (registered_) hub_->Unregister(queue_);
  shutdown();
  if (worker_) worker_->inbox.Close();
}

// ---- writer ----

// The socket was full: wait until it takes bytes again, and give up on a page that takes none
// within the write deadline.
void Client::flushWrites() {
  if (dead_) return;
  switch (queue_->Flush()) {
    case SendQueue::Flushed::kAll:
      if (!closing_) writeDeadline_.at = Clock::time_point::max();
      return;
    case SendQueue::Flushed::kFailed:
      return shutdown();
    case SendQueue::Flushed::kMore:
      break;
  }
  setDeadline(writeDeadline_, queue_->lastProgress() + timings_.WriteWait);
  if (awaitingWritable_) return;
  awaitingWritable_ = true;
  beast::get_lowest_layer(ws_).async_wait(tcp::socket::wait_write,
                                          [self = shared_from_this()](error_code ec) {
                                            self->awaitingWritable_ = false;
                                            if (ec) return self->shutdown();
                                            self->flushWrites();
                                          });
}

// Dropped by the hub or unregistered: an empty close frame after whatever is still queued.
void Client::sayGoodbye() {
  if (dead_ || closing_) return;
  closing_ = true;
  // The goodbye cannot get through to a page that stopped reading; the deadline ends it.
  setDeadline(writeDeadline_, Clock::now() + timings_.WriteWait);
  ws_.async_close(bws::close_reason{}, [self = shared_from_this()](error_code) {
    self->ws_.next_layer().async_flush([self](error_code) { self->shutdown(); });
  });
}

void Client::armPing() {
  pingTimer_.expires_after(timings_.PingPeriod);
  pingTimer_.async_wait([self = shared_from_this()](error_code ec) {
    if (ec || self->dead_) return;
    if (!self->closing_) {
      // A ping that cannot get out is caught by the write deadline like any other bytes.
      self->ws_.async_ping({}, [self](error_code ec) {
        if (ec) self->shutdown();
      });
    }
    self->armPing();
  });
}

// ---- deadlines ----
// Each deadline is a time point and one timer that wakes at it; moving the deadline later
// (every pong, every new write) only changes the time point, and a timer that wakes early
// goes back to sleep until the current one.

void Client::setDeadline(Deadline& d, Clock::time_point at) {
  d.at = at;
  armDeadline(d);
}

void Client::armDeadline(Deadline& d) {
  if (d.waiting || dead_ || d.at == Clock::time_point::max()) return;
  d.waiting = true;
  d.timer.expires_at(d.at);
  // The captured connection keeps d alive.
  d.timer.async_wait([self = shared_from_this(), &d](error_code) {
    d.waiting = false;
    if (self->dead_) return;
    if (Clock::now() >= d.at) return self->shutdown();
    self->armDeadline(d);
  });
}

void Client::shutdown() {
  if (dead_) return;
  dead_ = true;
  queue_->Close();
  queue_->Detach();  // no thread may write to the descriptor once it is closed
  pingTimer_.cancel();
  readDeadline_.timer.cancel();
  writeDeadline_.timer.cancel();
  error_code ignored;
  beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws_).close(ignored);
}

// ---- direct replies, on the worker thread ----

void Client::Reply(protocol::Message msg) {
  std::string frame = EncodeFrame(msg);
  if (frame.empty()) return;
  queue_->Push(frame);  // false: the page is gone, the reply with it
}

}  // namespace websocket
