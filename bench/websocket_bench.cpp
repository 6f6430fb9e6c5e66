// Broadcast fan-out of the gateway's hub over real sockets on 127.0.0.1, side by side with
// the Node `ws` library doing the same fan-out (bench/ws_fanout_node.mjs).
//
// N pages, M broadcasts of a stream_chunk-sized message (about 200 bytes on the wire).
// Throughput runs keep at most kWindow messages ahead of the slowest page (the hub drops a
// page that falls 256 behind, by design), so they measure sustained delivery, not how deep a
// queue can get; latency runs send one broadcast at a time. Both servers are read by the same
// C++ pages on one thread; each message carries the CLOCK_MONOTONIC time of its making, so
// latency is making -> page has the whole message.
//
//   build/bin/websocket_bench                 (needs node and `npm install` in tests/)

#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/message.h"
#include "websocket/http_server.h"
#include "websocket/hub.h"

extern char** environ;

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using tcp = net::ip::tcp;

constexpr uint64_t kWindow = 128;
constexpr uint64_t kCredit = 32;  // messages per control message to the Node server
const std::string kPadding(64, 'x');

int64_t monotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// N pages on one thread, reading as fast as they can and noting each message's latency.
class Pages {
 public:
  Pages(int port, int n, uint64_t expected) {
    for (int i = 0; i < n; ++i) {
      auto page = std::make_unique<Page>(ioc_);
      page->ws.next_layer().connect({net::ip::address_v4::loopback(), uint16_t(port)});
      page->ws.next_layer().set_option(tcp::no_delay(true));
      page->ws.handshake("127.0.0.1:" + std::to_string(port), "/ws");
      page->latencies.reserve(expected);
      pages_.push_back(std::move(page));
    }
    for (auto& page : pages_) read(*page);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Pages() {
    ioc_.stop();
    thread_.join();
  }

  uint64_t slowest() const {
    uint64_t m = UINT64_MAX;
    for (auto& p : pages_) m = std::min(m, p->received.load(std::memory_order_acquire));
    return m;
  }
  bool failed() const {
    return std::any_of(pages_.begin(), pages_.end(), [](auto& p) { return p->failed.load(); });
  }
  std::vector<int64_t> latencies() const {
    std::vector<int64_t> all;
    for (auto& p : pages_) all.insert(all.end(), p->latencies.begin(), p->latencies.end());
    return all;
  }

 private:
  struct Page {
    explicit Page(net::io_context& ioc) : ws(ioc) {}
    bws::stream<tcp::socket> ws;
    beast::flat_buffer buf;
    std::atomic<uint64_t> received = 0;
    std::atomic<bool> failed = false;
    std::vector<int64_t> latencies;
  };

  void read(Page& page) {
    page.ws.async_read(page.buf, [this, &page](beast::error_code ec, std::size_t) {
      if (ec) {
        page.failed = true;
        return;
      }
      auto data = page.buf.data();
      std::string_view text(static_cast<const char*>(data.data()), data.size());
      size_t at = text.find("\"content\":\"");
      if (at != std::string_view::npos) {
        const char* p = text.data() + at + 11;
        char* end;
        std::strtoull(p, &end, 10);                       // sequence number
        long long made = std::strtoll(end, nullptr, 10);  // making time
        page.latencies.push_back(monotonicNs() - made);
      }
      page.buf.consume(page.buf.size());
      page.received.fetch_add(1, std::memory_order_release);
      read(page);
    });
  }

  net::io_context ioc_;
  std::vector<std::unique_ptr<Page>> pages_;
  std::thread thread_;
};

// Throughput runs report delivered messages per second; latency runs (window 1: one
// broadcast at a time, the next once every page has it) report the median and 99th
// percentile of making -> page has it. A saturated run's latency would only measure the
// window (Little's law), so it is not reported.
void report(benchmark::State& state, int pages, uint64_t messages, uint64_t window, double seconds,
            std::vector<int64_t> lat) {
  if (window > 1) {
    state.counters["msgs_per_s"] = benchmark::Counter(double(pages) * double(messages) / seconds);
    return;
  }
  if (lat.empty()) return;
  auto pct = [&](double q) {
    size_t k = std::min(lat.size() - 1, size_t(q * double(lat.size())));
    std::nth_element(lat.begin(), lat.begin() + k, lat.end());
    return double(lat[k]) / 1000.0;
  };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
}

// Waits until every page has `target` messages; false when a page failed or time ran out.
bool waitDelivered(const Pages& pages, uint64_t target, int64_t deadlineNs) {
  while (pages.slowest() < target) {
    if (pages.failed() || monotonicNs() > deadlineNs) return false;
    // Not a spin: on two cores it would starve the server and the pages being measured.
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  return true;
}

// Sends m broadcasts in steps of `credit`, never more than `window` ahead of the slowest page.
// `send(k)` makes k broadcasts, each stamped when it is made.
template <class Send>
void drive(benchmark::State& state, Pages& pages, int n, uint64_t m, uint64_t window, Send send) {
  const uint64_t credit = std::min(window, kCredit);
  const int64_t start = monotonicNs();
  const int64_t deadline = start + int64_t(120) * 1000000000;
  bool ok = true;
  for (uint64_t sent = 0; sent < m && ok; sent += credit) {
    if (sent + credit > window) ok = waitDelivered(pages, sent + credit - window, deadline);
    if (ok) send(credit);
  }
  ok = ok && waitDelivered(pages, m, deadline);
  const double seconds = double(monotonicNs() - start) / 1e9;
  if (!ok) {
    state.SkipWithError("a page was dropped or failed, or the run timed out");
  } else {
    report(state, n, m, window, seconds, pages.latencies());
  }
}

void BM_FanoutGateway(benchmark::State& state) {
  const int n = int(state.range(0));
  const uint64_t m = uint64_t(state.range(1));
  const uint64_t window = uint64_t(state.range(2));
  for (auto _ : state) {
    auto hub = std::make_shared<websocket::Hub>();
    websocket::HttpServer server(hub, websocket::kDefaultTimings);
    if (base::Error err = server.Listen(0)) {
      state.SkipWithError(err.message().c_str());
      return;
    }
    std::thread io([&] { server.Run(); });
    {
      Pages pages(server.port(), n, m);
      while (hub->ClientCount() < size_t(n)) std::this_thread::yield();
      uint64_t seq = 0;
      drive(state, pages, n, m, window, [&](uint64_t k) {
        for (uint64_t j = 0; j < k; ++j) {
          protocol::Message msg = protocol::NewBroadcast(
              "stream_chunk",
              std::to_string(seq++) + " " + std::to_string(monotonicNs()) + " " + kPadding);
          msg.Metadata = protocol::StreamMetadata("text", {}, {}, {});
          hub->Broadcast(std::move(msg));
        }
      });
    }
    server.Stop();
    io.join();
  }
}

// The Node server as a child process, with its port.
class NodeServer {
 public:
  NodeServer() {
    int out[2], in[2];
    if (pipe(out) != 0 || pipe(in) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string script = std::string(QUORVEL_SOURCE_DIR) + "/bench/ws_fanout_node.mjs";
    char* argv[] = {const_cast<char*>("node"), script.data(), nullptr};
    if (posix_spawnp(&pid_, "node", &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    FILE* f = fdopen(out[0], "r");
    char line[128];
    if (pid_ > 0 && f && fgets(line, sizeof line, f) &&
        std::sscanf(line, "LISTENING %d", &port_) == 1) {
      ok_ = true;
    }
    if (f) fclose(f);
  }
  ~NodeServer() {
    close(stdin_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

void BM_FanoutNodeWs(benchmark::State& state) {
  const int n = int(state.range(0));
  const uint64_t m = uint64_t(state.range(1));
  const uint64_t window = uint64_t(state.range(2));
  for (auto _ : state) {
    NodeServer node;
    if (!node.ok()) {
      state.SkipWithError("node or tests/node_modules/ws is missing (npm install in tests/)");
      return;
    }
    net::io_context ioc;
    bws::stream<tcp::socket> control(ioc);
    control.next_layer().connect({net::ip::address_v4::loopback(), uint16_t(node.port())});
    control.next_layer().set_option(tcp::no_delay(true));
    control.handshake("127.0.0.1:" + std::to_string(node.port()), "/control");
    Pages pages(node.port(), n, m);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the server see them
    drive(state, pages, n, m, window,
          [&](uint64_t k) { control.write(net::buffer(std::to_string(k))); });
  }
}

void fanoutArgs(benchmark::internal::Benchmark* b) {
  for (int pages : {1, 10, 50}) b->Args({pages, 20000, int64_t(kWindow)});  // throughput
  for (int pages : {1, 10, 50}) b->Args({pages, 2000, 1});                  // latency
  b->ArgNames({"pages", "msgs", "window"});
  b->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_FanoutGateway)->Apply(fanoutArgs);
BENCHMARK(BM_FanoutNodeWs)->Apply(fanoutArgs);

}  // namespace

BENCHMARK_MAIN();
