#include "websocket/client.h"

#include <exception>
#include <thread>
#include <utility>

#include "base/channel.h"
#include "base/log.h"

namespace websocket {

void AppendTextFrame(std::string& out, std::string_view payload) {
  const uint64_t n = payload.size();
  out.push_back(static_cast<char>(0x81));  // FIN, text; a server's frames are not masked
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  out.append(payload);
}

// The page's command handlers run here, one at a time. The reader never hands over a second
// command before the first is done, so the inbox holds at most one. A command in flight holds
// its connection: if a deadline shuts the connection meanwhile, the reader must still come
// back round after the command to unregister the page, or the hub would count it forever.
struct Client::CommandWorker {
  struct Command {
    std::shared_ptr<Client> client;
    std::string text;
  };
  base::Channel<Command> inbox{1};
};

Client::Client(tcp::socket socket, std::shared_ptr<Hub> hub, Timings timings)
    : ws_(std::move(socket)),
      hub_(std::move(hub)),
      timings_(timings),
      queue_(std::make_shared<SendQueue>()),
      pingTimer_(ws_.get_executor()),
      readDeadline_(ws_.get_executor()),
      writeDeadline_(ws_.get_executor()) {}

Client::~Client() {
  queue_->SetWakeup(nullptr);
  queue_->Close();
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
  queue_->SetWakeup([weak, ex = ws_.get_executor()] {
    net::post(ex, [weak] {
      if (auto self = weak.lock()) self->pumpWrites();
    });
  });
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
  pumpWrites();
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
  worker_->inbox.TrySend({shared_from_this(), std::move(text)});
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

void Client::pumpWrites() {
  if (dead_ || writing_) return;
  if (pingDue_) {
    pingDue_ = false;
    startWrite();
    ws_.async_ping({}, beast::bind_front_handler(&Client::onWritten, shared_from_this()));
    return;
  }
  if (!ws_.is_open()) return;  // a close is under way: no more data frames
  Payload next;
  switch (queue_->TakeOrArm(&next)) {
    case SendQueue::Take::kMessage: {
      // Everything already queued goes out in one write, up to a batch size. Beast writes one
      // message per operation, which costs far more than the hub spends queuing one, so a
      // burst of pieces would fill the queue of a page that reads perfectly well.
      auto batch = std::make_shared<std::string>();
      do {
        AppendTextFrame(*batch, *next);
      } while (batch->size() < kWriteBatchBytes &&
               queue_->TakeOrArm(&next) == SendQueue::Take::kMessage);
      startWrite();
      net::async_write(
          ws_.next_layer(), net::buffer(*batch),
          [self = shared_from_this(), batch](error_code ec, std::size_t) { self->onWritten(ec); });
      return;
    }
    case SendQueue::Take::kClosed:
      // Dropped by the hub or unregistered: say goodbye with an empty close frame.
      startWrite();
      ws_.async_close(bws::close_reason{}, [self = shared_from_this()](error_code) {
        // The close frame may still sit in the write buffer; the write deadline bounds this.
        self->ws_.next_layer().async_flush([self](error_code) { self->shutdown(); });
      });
      return;
    case SendQueue::Take::kEmpty:
      return;  // the next push or the close wakes us
  }
}

void Client::startWrite() {
  writing_ = true;
  setDeadline(writeDeadline_, Clock::now() + timings_.WriteWait);
}

void Client::onWritten(error_code ec) {
  writing_ = false;
  writeDeadline_.at = Clock::time_point::max();
  if (ec) return shutdown();
  pumpWrites();
}

void Client::armPing() {
  pingTimer_.expires_after(timings_.PingPeriod);
  pingTimer_.async_wait([self = shared_from_this()](error_code ec) {
    if (ec || self->dead_) return;
    self->pingDue_ = true;
    self->pumpWrites();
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
  pingTimer_.cancel();
  readDeadline_.timer.cancel();
  writeDeadline_.timer.cancel();
  error_code ignored;
  beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws_).close(ignored);
}

// ---- direct replies, on the worker thread ----

void Client::Reply(protocol::Message msg) {
  Payload payload = EncodePayload(msg);
  if (!payload) return;
  queue_->Push(std::move(payload));  // false: the page is gone, the reply with it
}

}  // namespace websocket
