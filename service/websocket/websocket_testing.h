#pragma once

// Shared pieces of the gateway's tests: a diagnostic-log capture, an in-process server on
// an ephemeral loopback port, and a page that talks to it over a real socket.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "protocol/message.h"
#include "websocket/http_server.h"
#include "websocket/hub.h"
#include "websocket/net.h"
#include "websocket/timings.h"

namespace websocket::testing {

using namespace std::chrono_literals;

// Sends standard error (where the diagnostic log goes) to a file while alive.
class LogCapture {
 public:
  LogCapture() {
    char path[] = "/tmp/ws_log_XXXXXX";
    fd_ = mkstemp(path);
    path_ = path;
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    dup2(fd_, STDERR_FILENO);
  }
  ~LogCapture() {
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    close(fd_);
    unlink(path_.c_str());
  }
  std::string Text() const {
    std::string out;
    char buf[4096];
    int fd = open(path_.c_str(), O_RDONLY);
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, n);
    close(fd);
    return out;
  }
  bool Has(const std::string& needle) const { return Text().find(needle) != std::string::npos; }
  // Waits until the log holds the text.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout = 5s) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!Has(needle)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = 5s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A hub and an HTTP server on 127.0.0.1:<ephemeral>, with broadcasts routed to the hub.
class TestServer {
 public:
  explicit TestServer(Timings timings = kDefaultTimings)
      : hub_(std::make_shared<Hub>(timings.DropAfter)),
        server_(std::make_unique<HttpServer>(hub_, timings)) {
    base::Error err = server_->Listen(0);
    EXPECT_FALSE(err) << err.message();
    thread_ = std::thread([this] { server_->Run(); });
    protocol::SetBroadcastSink(
        [hub = hub_](protocol::Message m) { hub->Broadcast(m); },
        [hub = hub_](std::vector<protocol::Message> ms) { hub->Broadcast(ms); });
  }
  ~TestServer() {
    protocol::SetBroadcastSink(nullptr);
    server_->Stop();
    thread_.join();
    server_.reset();
    hub_.reset();
  }
  Hub& hub() { return *hub_; }
  int port() const { return server_->port(); }

 private:
  std::shared_ptr<Hub> hub_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
};

// A page's WebSocket, driven from the test thread. A read that times out stays pending and
// is picked up by the next Read, so a slow answer never breaks the stream; a page that never
// calls Read never reads (and so never answers pings).
class TestPage {
 public:
  // receiveBuffer > 0 shrinks the socket's receive buffer, so a page that stops reading
  // backs up the server quickly.
  explicit TestPage(int port, int receiveBuffer = 0) : ws_(ioc_) {
    auto& sock = ws_.next_layer();
    sock.open(tcp::v4());
    if (receiveBuffer > 0) sock.set_option(net::socket_base::receive_buffer_size(receiveBuffer));
    sock.connect({net::ip::address_v4::loopback(), static_cast<uint16_t>(port)});
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws");
  }

  // False once the connection has failed.
  bool Send(const std::string& text) {
    bool done = false;
    error_code err;
    ws_.async_write(net::buffer(text), [&](error_code ec, std::size_t) {
      done = true;
      err = ec;
    });
    runUntil([&] { return done; }, std::chrono::seconds(10));
    return done && !err;
  }
  bool SendJson(const nlohmann::json& j) { return Send(j.dump()); }

  // The next message, or nullopt when none came in time or the connection ended (ended()).
  std::optional<std::string> Read(std::chrono::milliseconds timeout = 5s) {
    if (!ended_ && !reading_) {
      reading_ = true;
      ws_.async_read(buf_, [this](error_code ec, std::size_t) {
        reading_ = false;
        if (ec) {
          ended_ = true;
          error_ = ec;
          return;
        }
        ready_ = beast::buffers_to_string(buf_.data());
        buf_.consume(buf_.size());
      });
    }
    runUntil([&] { return ready_.has_value() || ended_; }, timeout);
    std::optional<std::string> out = std::move(ready_);
    ready_.reset();
    return out;
  }
  nlohmann::json ReadJson(std::chrono::milliseconds timeout = 5s) {
    auto text = Read(timeout);
    return text ? nlohmann::json::parse(*text) : nlohmann::json();
  }
  // True when the server ends the connection (close frame or EOF) within the timeout,
  // skipping whatever messages are still on the way.
  bool WaitClosed(std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ended_ && std::chrono::steady_clock::now() < deadline) {
      Read(std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now()));
    }
    return ended_;
  }
  void Close(uint16_t code) {
    bool done = false;
    ws_.async_close(bws::close_reason(static_cast<bws::close_code>(code)),
                    [&](error_code) { done = true; });
    runUntil([&] { return done; }, std::chrono::seconds(5));
  }
  bool ended() const { return ended_; }
  error_code error() const { return error_; }
  bws::stream<tcp::socket>& stream() { return ws_; }

 private:
  template <class Pred>
  void runUntil(Pred done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    ioc_.restart();
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      ioc_.run_one_until(deadline);
    }
  }

  net::io_context ioc_;
  bws::stream<tcp::socket> ws_;
  beast::flat_buffer buf_;
  bool reading_ = false;
  bool ended_ = false;
  std::optional<std::string> ready_;
  error_code error_;
};

}  // namespace websocket::testing
