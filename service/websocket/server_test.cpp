// The gateway over real sockets on 127.0.0.1: an in-process server and synchronous pages.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "config/config.h"
#include "websocket/callbacks.h"
#include "websocket/websocket_testing.h"

namespace websocket {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TestPage;
using testing::TestServer;
using testing::WaitUntil;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::InitializeWith(config::Config{});
    HotkeyCallback = nullptr;
    TextInputCallback = nullptr;
  }
  void TearDown() override {
    HotkeyCallback = nullptr;
    TextInputCallback = nullptr;
  }
  LogCapture log;
};

std::string contentOf(const std::optional<std::string>& text) {
  if (!text) return "<none>";
  return nlohmann::json::parse(*text).value("content", "");
}

TEST_F(ServerTest, BroadcastsReachEveryPageInOrder) {
  // The pages are read one after another, so the last one's writer waits on a full socket
  // while the others are read; on a slow build (ThreadSanitizer, a loaded machine) that took
  // longer than the write deadline and the page was closed. Deadlines are not under test here.
  Timings t;
  t.WriteWait = std::chrono::minutes(5);
  TestServer server(t);
  std::vector<std::unique_ptr<TestPage>> pages;
  for (int i = 0; i < 3; ++i) pages.push_back(std::make_unique<TestPage>(server.port()));
  ASSERT_TRUE(WaitUntil([&] { return server.hub().ClientCount() == 3; }));

  // Every length form of a frame header (7-bit, 16-bit, 64-bit) and its edges.
  auto content = [](int i) {
    static const size_t kSizes[] = {0, 1, 120, 125, 126, 127, 65535, 65536, 70000};
    return std::to_string(i) + std::string(kSizes[i % std::size(kSizes)], 'x');
  };
  constexpr int kCount = 200;
  for (int i = 0; i < kCount; ++i) protocol::BroadcastStreamChunk(content(i));
  for (auto& page : pages) {
    for (int i = 0; i < kCount; ++i) {
      auto text = page->Read();
      ASSERT_EQ(contentOf(text), content(i));
      if (i == 0) {  // each queued message is one text message holding one JSON object
        EXPECT_TRUE(page->stream().got_text());
        EXPECT_EQ(text->front(), '{');
      }
    }
  }
}

TEST_F(ServerTest, APageThatStopsReadingIsDroppedWhileTheOthersGoOn) {
  Timings t;
  t.WriteWait = 300ms;  // the dropped page's goodbye cannot get through; do not wait long
  TestServer server(t);
  TestPage stalled(server.port(), /*receiveBuffer=*/4096);
  TestPage reading(server.port());
  ASSERT_TRUE(WaitUntil([&] { return server.hub().ClientCount() == 2; }));

  // Big messages fill the stalled page's socket buffers fast; the reading page keeps up
  // because the producer never runs more than a few messages ahead of it.
  const std::string body(16 * 1024, 'x');
  constexpr int kCount = 1500;
  std::atomic<int> received = 0;
  std::atomic<bool> inOrder = true;
  std::thread reader([&] {
    for (int i = 0; i < kCount; ++i) {
      auto text = reading.Read();
      if (!text) break;
      if (contentOf(text) != std::to_string(i) + body) inOrder = false;
      ++received;
    }
  });
  for (int i = 0; i < kCount; ++i) {
    while (i - received > 64) std::this_thread::sleep_for(100us);
    protocol::BroadcastStreamChunk(std::to_string(i) + body);
  }
  reader.join();
  EXPECT_EQ(received, kCount);
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(server.hub().ClientCount(), 1u);
  EXPECT_TRUE(stalled.WaitClosed());
  EXPECT_TRUE(log.WaitFor("WebSocket: Client disconnected. Total clients: 1"));
}

TEST_F(ServerTest, BadMessagesAreLoggedAndTheConnectionKept) {
  TestServer server;
  std::vector<std::string> texts;
  TextInputCallback = [&](int64_t tab, const std::string& text) {
    texts.push_back(std::to_string(tab) + ":" + text);
  };
  TestPage page(server.port());
  for (const char* bad : {"not json", "[1,2]", R"({"type":"text_input","tabId":"3","content":"x"})",
                          R"({"type":5})"}) {
    page.Send(bad);
  }
  page.Send(R"({"type":"text_input","tabId":3,"content":"ok"})");
  page.Send(R"({"type":"check_blackhole"})");
  auto reply = page.ReadJson();
  EXPECT_EQ(reply["type"], "blackhole_status");
  EXPECT_EQ(reply["timestamp"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(texts, (std::vector<std::string>{"3:ok"}));  // the string tabId was dropped whole
  std::string text = log.Text();
  EXPECT_NE(text.find("Error parsing client message: invalid JSON"), std::string::npos);
  EXPECT_NE(text.find("Error parsing client message: field tabId is not an integer"),
            std::string::npos);
}

TEST_F(ServerTest, ASlowHandlerHoldsUpOnlyItsOwnPage) {
  TestServer server;
  // Shared with the handler: its worker thread may still be waking after the test returns.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto hotkeys = std::make_shared<std::atomic<int>>(0);
  auto finished = std::make_shared<std::atomic<int>>(0);
  HotkeyCallback = [released, hotkeys, finished](const std::string&) {
    ++*hotkeys;
    released.wait();  // like a full task queue
    ++*finished;
  };
  TestPage busy(server.port());
  TestPage other(server.port());
  busy.Send(R"({"type":"trigger_hotkey","hotkey":"voice"})");
  busy.Send(R"({"type":"check_blackhole"})");
  ASSERT_TRUE(WaitUntil([&] { return *hotkeys == 1; }));

  other.Send(R"({"type":"check_blackhole"})");
  EXPECT_EQ(other.ReadJson()["type"], "blackhole_status");
  protocol::BroadcastNewTab();  // the network side of the busy page is not blocked either
  EXPECT_EQ(busy.ReadJson()["type"], "new_tab");
  EXPECT_EQ(other.ReadJson()["type"], "new_tab");
  // Its next command waits for the one in progress.
  EXPECT_FALSE(busy.Read(100ms));
  release->set_value();
  // The slot is reset after the test; the handler must be out of it by then.
  ASSERT_TRUE(WaitUntil([&] { return *finished == 1; }));
  EXPECT_EQ(busy.ReadJson()["type"], "blackhole_status");
}

// A command still running when the server goes may hold the last reference to its page; the
// page's timers must then still find their event loop (under ASan a fault here aborts).
TEST_F(ServerTest, APageOutlivingTheServerInACommandEndsCleanly) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto started = std::make_shared<std::atomic<int>>(0);
  auto finished = std::make_shared<std::atomic<int>>(0);
  HotkeyCallback = [released, started, finished](const std::string&) {
    ++*started;
    released.wait();
    ++*finished;
  };
  {
    TestServer server;
    TestPage page(server.port());
    page.Send(R"({"type":"trigger_hotkey","hotkey":"voice"})");
    ASSERT_TRUE(WaitUntil([&] { return *started == 1; }));
  }
  release->set_value();
  ASSERT_TRUE(WaitUntil([&] { return *finished == 1; }));
  std::this_thread::sleep_for(200ms);  // the worker lets go of the page and the loop
}

TEST_F(ServerTest, HandlersOfOnePageRunOneAtATime) {
  TestServer server;
  std::atomic<int> running = 0, maxRunning = 0, calls = 0;
  HotkeyCallback = [&](const std::string&) {
    int now = ++running;
    maxRunning = std::max(maxRunning.load(), now);
    std::this_thread::sleep_for(5ms);
    --running;
    ++calls;
  };
  TestPage page(server.port());
  for (int i = 0; i < 10; ++i) page.Send(R"({"type":"trigger_hotkey","hotkey":"algo"})");
  ASSERT_TRUE(WaitUntil([&] { return calls == 10; }));
  EXPECT_EQ(maxRunning, 1);
}

TEST_F(ServerTest, OnlyPongsKeepAPageAlive) {
  Timings t;
  t.PingPeriod = 50ms;
  t.PongWait = 300ms;
  TestServer server(t);
  TestPage answering(server.port());  // reads, so its stream answers every ping
  TestPage chatty(server.port());     // sends commands but never reads: no pongs
  auto until = std::chrono::steady_clock::now() + 900ms;
  while (std::chrono::steady_clock::now() < until) {
    answering.Read(20ms);
    chatty.Send(R"({"type":"nothing"})");
  }
  EXPECT_EQ(server.hub().ClientCount(), 1u);
  answering.Send(R"({"type":"check_blackhole"})");
  EXPECT_EQ(answering.ReadJson()["type"], "blackhole_status");
}

TEST_F(ServerTest, CloseCodesOtherThanGoingAwayAreLogged) {
  TestServer server;
  {
    TestPage page(server.port());
    page.Close(1001);
  }
  {
    TestPage page(server.port());
    page.Close(1000);
  }
  ASSERT_TRUE(log.WaitFor("WebSocket error: websocket: close 1000 (normal)"));
  ASSERT_TRUE(WaitUntil([&] { return server.hub().ClientCount() == 0; }));
  EXPECT_FALSE(log.Has("close 1001"));
}

}  // namespace
}  // namespace websocket
