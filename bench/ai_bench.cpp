// Streamed answers against the fake API on 127.0.0.1:
//   BM_RelayThroughput   chunks per second from the socket to the broadcast call
//                        (ProcessStreamingResponse on a long stream of small chunks)
//   BM_ChunkLatency      time a chunk spends inside the service, from the network read that
//                        brought it to its broadcast: median and p99
//   BM_PacedEndToEnd     the same for a stream paced at one chunk per millisecond, measured
//                        from the server's write (its monotonic clock) to the broadcast
//   BM_StopLatency       StopGeneration -> ProcessStreamingResponse returning, while the read
//                        waits on a silent stream (target: under 10 ms)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

#include "ai/client.h"
#include "ai/testing/fake_openai.h"
#include "config/config.h"
#include "context/context.h"
#include "protocol/message.h"

namespace {

using Clock = std::chrono::steady_clock;

ai::testing::FakeOpenAI* g_server = nullptr;

void setUp() {
  if (g_server) return;
  auto server = ai::testing::FakeOpenAI::Start();
  if (!server.ok()) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    std::exit(1);
  }
  g_server = server.value().release();
  config::Config cfg;
  cfg.APIKey = "sk-bench";
  cfg.OpenAIBaseURL = g_server->BaseURL();
  cfg.Model = "gpt-4o-mini";
  config::InitializeWith(cfg);
  if (base::Error err = ai::Initialize()) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    std::exit(1);
  }
  config::GetState().SetCurrentQuestionType("text");
}

// The service's console lines would mix with the report; they go to /dev/null while measuring.
class QuietStdout {
 public:
  QuietStdout() : saved_(dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  ~QuietStdout() {
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

std::unique_ptr<ai::ChatStream> open(const std::string& scenario) {
  auto stream = ai::SendChatRequest(
      context::PrepareMessagesForAPIWithTab(1, "", "[[scenario:" + scenario + "]]"));
  if (!stream.ok()) {
    std::fprintf(stderr, "%s\n", stream.error().message().c_str());
    std::exit(1);
  }
  return std::move(stream.value());
}

double threadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void report(benchmark::State& state, const std::vector<double>& us) {
  state.counters["median_us"] = percentile(us, 0.5);
  state.counters["p99_us"] = percentile(us, 0.99);
  state.counters["max_us"] = percentile(us, 1.0);
  state.counters["samples"] = static_cast<double>(us.size());
}

void BM_RelayThroughput(benchmark::State& state) {
  setUp();
  const int n = static_cast<int>(state.range(0));
  std::atomic<int64_t> relayed{0};
  protocol::SetBroadcastSink([&](protocol::Message m) {
    if (m.Type == "stream_chunk") relayed.fetch_add(1, std::memory_order_relaxed);
  });
  QuietStdout quiet;
  double cpu = 0;
  for (auto _ : state) {
    double before = threadCPUSeconds();
    ai::StreamAnswer got = ai::ProcessStreamingResponse(open("chunks:" + std::to_string(n)));
    cpu += threadCPUSeconds() - before;
    if (got.Err) state.SkipWithError(got.Err.message().c_str());
  }
  protocol::SetBroadcastSink(nullptr);
  state.SetItemsProcessed(relayed.load());
  // The reader's own processor time per chunk: what the relay costs the service, apart from
  // how fast the fake server can write.
  state.counters["cpu_us_per_chunk"] = cpu * 1e6 / static_cast<double>(relayed.load());
  state.counters["chunks_per_s"] =
      benchmark::Counter(static_cast<double>(relayed.load()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RelayThroughput)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The per-chunk work of ProcessStreamingResponse (Recv, then BroadcastStreamChunk), written
// out so that the sink can see when the read that brought each chunk began.
void BM_ChunkLatency(benchmark::State& state) {
  setUp();
  const int n = static_cast<int>(state.range(0));
  Clock::time_point received;
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(n) * 4);
  protocol::SetBroadcastSink([&](protocol::Message m) {
    if (m.Type != "stream_chunk") return;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - received).count());
  });
  for (auto _ : state) {
    auto stream = open("chunks:" + std::to_string(n));
    for (;;) {
      auto next = stream->Recv();
      if (!next.ok()) break;
      if (next->Content.empty()) continue;
      received = next->Received;
      protocol::BroadcastStreamChunk(next->Content);
    }
  }
  protocol::SetBroadcastSink(nullptr);
  report(state, us);
}
BENCHMARK(BM_ChunkLatency)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PacedEndToEnd(benchmark::State& state) {
  setUp();
  const int n = static_cast<int>(state.range(0));
  std::vector<double> us;
  protocol::SetBroadcastSink([&](protocol::Message m) {
    if (m.Type != "stream_chunk") return;
    auto now = Clock::now().time_since_epoch();
    double sentNs = std::strtod(m.Content.c_str(), nullptr);
    us.push_back((std::chrono::duration<double, std::nano>(now).count() - sentNs) / 1000.0);
  });
  QuietStdout quiet;
  for (auto _ : state) {
    ai::StreamAnswer got = ai::ProcessStreamingResponse(open("timed:" + std::to_string(n) + ":1"));
    if (got.Err) state.SkipWithError(got.Err.message().c_str());
  }
  protocol::SetBroadcastSink(nullptr);
  report(state, us);
}
BENCHMARK(BM_PacedEndToEnd)->Arg(1000)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StopLatency(benchmark::State& state) {
  setUp();
  std::vector<double> us;
  for (auto _ : state) {
    auto stream = open("silent");
    std::atomic<bool> reading{false};
    Clock::time_point returned;
    std::thread reader([&] {
      reading = true;
      ai::ProcessStreamingResponse(std::move(stream));
      returned = Clock::now();
    });
    while (!reading) std::this_thread::yield();
    // Long enough for the reader to be asleep in its poll on the silent socket.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Clock::time_point stop = Clock::now();
    ai::StopGeneration();
    reader.join();
    double took = std::chrono::duration<double>(returned - stop).count();
    state.SetIterationTime(took);
    us.push_back(took * 1e6);
    ai::ResetGenerationFlags();
  }
  report(state, us);
}
BENCHMARK(BM_StopLatency)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
