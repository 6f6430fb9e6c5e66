#include "websocket/hub.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "config/config.h"
#include "websocket/batch_writer.h"
#include "websocket/send_queue.h"
#include "websocket/websocket_testing.h"

namespace websocket {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::LogCapture;
using testing::WaitUntil;

std::string frame(const std::string& payload) {
  std::string out;
  AppendTextFrame(out, payload);
  return out;
}

// One page as the queue sees it: a real stream socket pair with small buffers, a stand-in for
// the network thread that flushes when woken, and, for a page that reads, a thread that reads
// the frames back (slowly if asked).
class Page {
 public:
  explicit Page(std::size_t limit = kSendQueueLimit) {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    int small = 4096;
    setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    queue = std::make_shared<SendQueue>(fds_[0], limit);
    queue->SetHooks(
        [this] {
          std::lock_guard lock(mu_);
          ++wakes;
          woken_ = true;
          cv_.notify_all();
        },
        [this] { ++closes; });
    flusher_ = std::thread([this] { flushLoop(); });
  }
  ~Page() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    flusher_.join();
    queue->Detach();
    shutdown(fds_[1], SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    close(fds_[0]);
    close(fds_[1]);
  }

  // Reads frames until the peer goes, waiting `pause` after every read.
  void StartReading(std::chrono::microseconds pause = 0us) {
    reader_ = std::thread([this, pause] {
      std::string bytes;
      char buf[8192];
      for (ssize_t n; (n = read(fds_[1], buf, sizeof buf)) > 0;) {
        bytes.append(buf, n);
        std::size_t used = 0;
        for (;;) {  // only the short header forms occur here
          if (bytes.size() - used < 2) break;
          std::size_t len = static_cast<unsigned char>(bytes[used + 1]), head = 2;
          if (len == 126) {
            if (bytes.size() - used < 4) break;
            len = (static_cast<unsigned char>(bytes[used + 2]) << 8) |
                  static_cast<unsigned char>(bytes[used + 3]);
            head = 4;
          }
          if (bytes.size() - used < head + len) break;
          std::lock_guard lock(mu_);
          got_.push_back(bytes.substr(used + head, len));
          used += head + len;
        }
        bytes.erase(0, used);
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
      }
    });
  }

  std::vector<std::string> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  bool WaitForCount(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    return WaitUntil([&] { return Got().size() >= n; }, timeout);
  }

  std::shared_ptr<SendQueue> queue;
  std::atomic<int> wakes = 0;
  std::atomic<int> closes = 0;

 private:
  void flushLoop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || woken_; });
      if (stop_) return;
      woken_ = false;
      lock.unlock();
      while (queue->Flush() == SendQueue::Flushed::kMore) {
        pollfd p{fds_[0], POLLOUT, 0};
        poll(&p, 1, 10);
        std::lock_guard check(mu_);
        if (stop_) break;
      }
      lock.lock();
    }
  }

  int fds_[2] = {-1, -1};
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
  bool stop_ = false;
  std::vector<std::string> got_;
  std::thread flusher_;
  std::thread reader_;
};

std::string chunk(int i) { return "piece " + std::to_string(i) + std::string(200, '.'); }

std::vector<std::string> chunks(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(chunk(i));
  return out;
}

TEST(SendQueueTest, BytesGoStraightOutAndWaitInOrderWhileTheSocketIsFull) {
  Page page;
  // Nobody reads yet: the socket fills, the rest waits and the network thread is told once.
  constexpr int kCount = 500;
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(page.queue->Push(frame(chunk(i))));
  EXPECT_GT(page.queue->pending(), 0u);
  EXPECT_EQ(page.wakes, 1);
  page.StartReading();
  ASSERT_TRUE(page.WaitForCount(kCount));
  EXPECT_EQ(page.Got(), chunks(kCount));
  EXPECT_EQ(page.queue->pending(), 0u);
  // Drained: the next frame goes straight out again, without waking anyone.
  ASSERT_TRUE(page.queue->Push(frame("after")));
  ASSERT_TRUE(page.WaitForCount(kCount + 1));
  EXPECT_EQ(page.wakes, 1);
}

TEST(SendQueueTest, AFullQueueWaitsForAReaderAndGivesUpOnAStalledOne) {
  Page reading(/*limit=*/4096), stalled(/*limit=*/4096);
  while (stalled.queue->TryPush(frame(chunk(0))) == SendQueue::Offer::kQueued) {
  }
  EXPECT_EQ(stalled.queue->TryPush(frame("x")), SendQueue::Offer::kFull);
  auto t0 = Clock::now();
  EXPECT_EQ(stalled.queue->PushOrStall(frame("x"), 200ms), SendQueue::Offer::kStalled);
  EXPECT_GE(Clock::now() - t0, 150ms);  // counted from when bytes began to wait

  while (reading.queue->TryPush(frame(chunk(0))) == SendQueue::Offer::kQueued) {
  }
  const std::size_t queued = reading.queue->pending();
  reading.StartReading(5ms);  // slow, but reading
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(reading.queue->PushOrStall(frame("late"), 200ms), SendQueue::Offer::kQueued) << i;
  }
  EXPECT_GT(queued, 0u);
}

TEST(SendQueueTest, RepliesWaitForRoomAndAreDroppedOnClose) {
  Page page(/*limit=*/1024);
  while (page.queue->TryPush(frame(chunk(0))) == SendQueue::Offer::kQueued) {
  }
  auto reply = std::async(std::launch::async, [&] { return page.queue->Push(frame("reply")); });
  EXPECT_EQ(reply.wait_for(50ms), std::future_status::timeout);  // full: it waits
  page.queue->Close();
  EXPECT_FALSE(reply.get());
  EXPECT_EQ(page.closes, 1);
  page.queue->Close();
  EXPECT_EQ(page.closes, 1);
  // The goodbye still goes out after what was queued.
  EXPECT_TRUE(page.queue->PushControl(std::string("\x88\x00", 2)));
  EXPECT_EQ(page.queue->TryPush(frame("late")), SendQueue::Offer::kClosed);
}

TEST(SendQueueTest, AFailedOrDetachedSocketTakesNothingMore) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  SendQueue q(fds[0]);
  std::atomic<int> wakes = 0;
  q.SetHooks([&] { ++wakes; }, nullptr);
  close(fds[1]);  // the page went away
  EXPECT_FALSE(q.Push(frame("lost")));
  EXPECT_TRUE(q.failed());
  EXPECT_EQ(wakes, 1);  // the network thread must learn of it and shut the page
  EXPECT_EQ(q.Flush(), SendQueue::Flushed::kFailed);
  bool drained = true;
  q.WhenDrained([&](bool ok) { drained = ok; });
  EXPECT_FALSE(drained);
  close(fds[0]);

  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  SendQueue detached(fds[0]);
  detached.Detach();
  EXPECT_FALSE(detached.PushControl("x"));
  char c;
  EXPECT_EQ(recv(fds[1], &c, 1, MSG_DONTWAIT), -1);  // nothing was written
  close(fds[0]);
  close(fds[1]);
}

TEST(SendQueueTest, AStagedFrameKeepsItsPlaceAndWhatItsWriteLeftGoesOutFirst) {
  Page page;
  page.StartReading();
  const std::string first = frame("first");
  int fd = -1;
  ASSERT_EQ(page.queue->TryStage(first, fd), SendQueue::Offer::kStaged);
  ASSERT_GE(fd, 0);
  // Another thread's frame meanwhile lines up behind the staged one instead of overtaking it.
  ASSERT_TRUE(page.queue->Push(frame("second")));
  EXPECT_EQ(page.queue->pending(), first.size() + frame("second").size());
  // The caller's write took only the first bytes: the rest still goes out before "second".
  ASSERT_EQ(WriteOnce(fd, std::string_view(first).substr(0, 3)), 3);
  page.queue->EndStaged(3);
  ASSERT_TRUE(page.WaitForCount(2));
  // A write the socket refused outright leaves the frame to the usual path.
  ASSERT_EQ(page.queue->TryStage(frame("third"), fd), SendQueue::Offer::kStaged);
  page.queue->EndStaged(-EAGAIN);
  ASSERT_TRUE(page.WaitForCount(3));
  EXPECT_EQ(page.Got(), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(page.queue->pending(), 0u);
}

TEST(SendQueueTest, AStagedWriteHoldsOffDetachAndAFailedOneFailsTheQueue) {
  Page page;
  page.StartReading();
  const std::string f = frame("staged");
  int fd = -1;
  ASSERT_EQ(page.queue->TryStage(f, fd), SendQueue::Offer::kStaged);
  // The descriptor must stay open (and keep its number) until the write is over.
  auto detach = std::async(std::launch::async, [&] { page.queue->Detach(); });
  EXPECT_EQ(detach.wait_for(50ms), std::future_status::timeout);
  ASSERT_EQ(WriteOnce(fd, f), static_cast<long>(f.size()));
  page.queue->EndStaged(static_cast<long>(f.size()));
  detach.get();
  ASSERT_TRUE(page.WaitForCount(1));

  Page broken;
  ASSERT_EQ(broken.queue->TryStage(frame("x"), fd), SendQueue::Offer::kStaged);
  broken.queue->EndStaged(-EPIPE);
  EXPECT_TRUE(broken.queue->failed());
  EXPECT_EQ(broken.wakes, 1);  // the network thread learns of it and shuts the page
  EXPECT_EQ(broken.queue->TryPush(frame("y")), SendQueue::Offer::kClosed);
}

TEST(BatchWriterTest, EveryWriteSaysWhatItsOwnSocketTook) {
  // More sockets than one system call carries, with a full one and a closed one among them.
  constexpr int kCount = 70, kFull = 66, kGone = 5;
  std::vector<std::array<int, 2>> pairs(kCount);
  for (auto& p : pairs) ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, p.data()), 0);
  int small = 4096;
  setsockopt(pairs[kFull][0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  while (WriteOnce(pairs[kFull][0], std::string(1024, 'f')) > 0) {
  }
  close(pairs[kGone][1]);
  std::vector<int> fds;
  for (auto& p : pairs) fds.push_back(p[0]);
  const std::string bytes = frame("to everyone");
  std::vector<long> results(kCount, 0);
  BatchWriter writer;
  writer.Write(fds, bytes, results);
  for (int i = 0; i < kCount; ++i) {
    if (i == kFull) {
      EXPECT_EQ(results[i], -EAGAIN);
    } else if (i == kGone) {
      EXPECT_EQ(results[i], -EPIPE);
    } else {
      ASSERT_EQ(results[i], static_cast<long>(bytes.size())) << i;
      std::string got(bytes.size(), '\0');
      ASSERT_EQ(recv(pairs[i][1], got.data(), got.size(), MSG_DONTWAIT),
                static_cast<ssize_t>(bytes.size()));
      EXPECT_EQ(got, bytes) << i;
    }
  }
#if defined(__linux__)
  EXPECT_TRUE(writer.batched()) << "the kernel refused batched submission; writes go one by one";
#endif
  for (auto& p : pairs) {
    close(p[0]);
    if (&p != &pairs[kGone]) close(p[1]);
  }
}

TEST(HubTest, AStalledPageIsDroppedAfterAShortWaitWhileAReadingOneGetsEverything) {
  LogCapture log;
  Hub hub(200ms);
  Page stalled(/*limit=*/16 << 10), reading(/*limit=*/16 << 10);
  hub.Register(stalled.queue);
  hub.Register(reading.queue);
  EXPECT_TRUE(log.Has("WebSocket: New client connected. Total clients: 2"));
  reading.StartReading(200us);  // slower than the broadcasts: its queue fills as well

  constexpr int kCount = 3000;
  Clock::duration longest{};
  for (int i = 0; i < kCount; ++i) {
    auto t0 = Clock::now();
    hub.Broadcast(protocol::NewBroadcast("stream_chunk", std::to_string(i)));
    longest = std::max(longest, Clock::now() - t0);
  }
  EXPECT_TRUE(stalled.queue->closed());
  EXPECT_EQ(hub.ClientCount(), 1u);
  EXPECT_LT(longest, 2s);  // about the drop wait, nowhere near a write deadline
  ASSERT_TRUE(reading.WaitForCount(kCount));
  auto got = reading.Got();
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(nlohmann::json::parse(got[i])["content"], std::to_string(i)) << i;
  }
  // The dropped page's reader unregisters it later; the count is logged even so.
  hub.Unregister(stalled.queue);
  EXPECT_TRUE(log.Has("WebSocket: Client disconnected. Total clients: 1"));
}

TEST(HubTest, BroadcastsFromSeveralThreadsReachEveryPageInOneOrder) {
  Hub hub;
  Page a(/*limit=*/8 << 10), b(/*limit=*/8 << 10);
  hub.Register(a.queue);
  hub.Register(b.queue);
  a.StartReading();
  b.StartReading(100us);
  constexpr int kPerThread = 1000;
  auto produce = [&](const std::string& tag) {
    for (int i = 0; i < kPerThread; ++i) {
      hub.Broadcast(protocol::NewBroadcast("stream_chunk", tag + std::to_string(i)));
    }
  };
  std::thread one(produce, "a"), two(produce, "b");
  one.join();
  two.join();
  ASSERT_TRUE(a.WaitForCount(2 * kPerThread));
  ASSERT_TRUE(b.WaitForCount(2 * kPerThread));
  EXPECT_EQ(a.Got(), b.Got());
  EXPECT_EQ(hub.ClientCount(), 2u);
}

TEST(HubTest, UnregisterClosesTheQueueAndIsHarmlessTwice) {
  LogCapture log;
  Hub hub;
  Page page;
  hub.Register(page.queue);
  hub.Unregister(page.queue);
  EXPECT_TRUE(page.queue->closed());
  EXPECT_EQ(hub.ClientCount(), 0u);
  hub.Unregister(page.queue);
  EXPECT_NE(log.Text().find("Client disconnected. Total clients: 0"),
            log.Text().rfind("Client disconnected. Total clients: 0"));
  hub.Broadcast(protocol::NewBroadcast("new_tab"));  // nobody there: nothing happens
}

}  // namespace
}  // namespace websocket
