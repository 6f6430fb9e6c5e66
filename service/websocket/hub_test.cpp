#include "websocket/hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "config/config.h"
#include "websocket/send_queue.h"
#include "websocket/websocket_testing.h"

namespace websocket {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

Payload text(const std::string& s) { return std::make_shared<const std::string>(s); }

TEST(SendQueueTest, HubOffersFailWhenFullOrClosed) {
  SendQueue q(2);
  EXPECT_EQ(q.TryPush(text("a")), SendQueue::Offer::kQueued);
  EXPECT_EQ(q.TryPush(text("b")), SendQueue::Offer::kQueued);
  EXPECT_EQ(q.TryPush(text("c")), SendQueue::Offer::kFull);
  q.Close();
  EXPECT_EQ(q.TryPush(text("d")), SendQueue::Offer::kClosed);
  // What was queued before the close still goes out, then the writer learns of the close.
  Payload p;
  EXPECT_EQ(q.TakeOrArm(&p), SendQueue::Take::kMessage);
  EXPECT_EQ(*p, "a");
  EXPECT_EQ(q.TakeOrArm(&p), SendQueue::Take::kMessage);
  EXPECT_EQ(*p, "b");
  EXPECT_EQ(q.TakeOrArm(&p), SendQueue::Take::kClosed);
}

TEST(SendQueueTest, DirectRepliesWaitForRoomAndAreDroppedOnClose) {
  SendQueue q(1);
  ASSERT_TRUE(q.Push(text("first")));
  auto second = std::async(std::launch::async, [&] { return q.Push(text("second")); });
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);  // full: it waits
  Payload p;
  ASSERT_EQ(q.TakeOrArm(&p), SendQueue::Take::kMessage);
  EXPECT_TRUE(second.get());

  auto third = std::async(std::launch::async, [&] { return q.Push(text("third")); });
  EXPECT_EQ(third.wait_for(50ms), std::future_status::timeout);
  q.Close();
  EXPECT_FALSE(third.get());
}

TEST(SendQueueTest, AnEmptyTakeArmsOneWakeUp) {
  SendQueue q;
  std::atomic<int> wakeups = 0;
  q.SetWakeup([&] { ++wakeups; });
  q.TryPush(text("a"));  // writer busy (not armed): no wake-up
  EXPECT_EQ(wakeups, 0);
  Payload p;
  EXPECT_EQ(q.TakeOrArm(&p), SendQueue::Take::kMessage);
  EXPECT_EQ(q.TakeOrArm(&p), SendQueue::Take::kEmpty);
  q.TryPush(text("b"));
  q.TryPush(text("c"));
  EXPECT_EQ(wakeups, 1);
  EXPECT_EQ(q.TakeOrArm(&p), SendQueue::Take::kMessage);
  EXPECT_EQ(q.TakeOrArm(&p), SendQueue::Take::kMessage);
  EXPECT_EQ(q.TakeOrArm(&p), SendQueue::Take::kEmpty);
  q.Close();  // a close must wake an idle writer too
  EXPECT_EQ(wakeups, 2);
  EXPECT_EQ(q.TakeOrArm(&p), SendQueue::Take::kClosed);
}

std::vector<std::string> drain(SendQueue& q) {
  std::vector<std::string> out;
  Payload p;
  while (q.TakeOrArm(&p) == SendQueue::Take::kMessage) out.push_back(*p);
  return out;
}

TEST(HubTest, APageWhoseQueueIsFullIsDroppedWhileTheOthersGetTheMessage) {
  LogCapture log;
  Hub hub;
  auto stalled = std::make_shared<SendQueue>();
  auto reading = std::make_shared<SendQueue>();
  hub.Register(stalled);
  hub.Register(reading);
  EXPECT_TRUE(log.Has("WebSocket: New client connected. Total clients: 2"));

  for (size_t i = 0; i < kSendQueueCapacity; ++i) {
    hub.Deliver(protocol::NewBroadcast("stream_chunk", std::to_string(i)));
    EXPECT_EQ(drain(*reading).size(), 1u);
  }
  EXPECT_EQ(stalled->size(), kSendQueueCapacity);
  EXPECT_EQ(hub.ClientCount(), 2u);

  hub.Deliver(protocol::NewBroadcast("stream_chunk", "overflow"));
  EXPECT_TRUE(stalled->closed());
  EXPECT_EQ(hub.ClientCount(), 1u);
  auto got = drain(*reading);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("\"content\":\"overflow\""), std::string::npos);
  // The dropped page's writer still flushes what it had, then closes.
  EXPECT_EQ(drain(*stalled).size(), kSendQueueCapacity);

  hub.Deliver(protocol::NewBroadcast("stream_chunk", "after"));
  EXPECT_EQ(drain(*reading).size(), 1u);

  // The dropped page's reader unregisters it later; the count is logged even so.
  hub.Unregister(stalled);
  EXPECT_TRUE(log.Has("WebSocket: Client disconnected. Total clients: 1"));
}

TEST(HubTest, ABroadcastIsEncodedOnceForAllPages) {
  Hub hub;
  std::vector<std::shared_ptr<SendQueue>> pages;
  for (int i = 0; i < 3; ++i) {
    pages.push_back(std::make_shared<SendQueue>());
    hub.Register(pages.back());
  }
  hub.Deliver(protocol::NewBroadcast("new_tab"));
  Payload first, other;
  ASSERT_EQ(pages[0]->TakeOrArm(&first), SendQueue::Take::kMessage);
  for (int i = 1; i < 3; ++i) {
    ASSERT_EQ(pages[i]->TakeOrArm(&other), SendQueue::Take::kMessage);
    EXPECT_EQ(other.get(), first.get());
  }
}

TEST(HubTest, UnregisterClosesTheQueueAndIsHarmlessTwice) {
  LogCapture log;
  Hub hub;
  auto page = std::make_shared<SendQueue>();
  hub.Register(page);
  hub.Unregister(page);
  EXPECT_TRUE(page->closed());
  EXPECT_EQ(hub.ClientCount(), 0u);
  hub.Unregister(page);
  EXPECT_NE(log.Text().find("Client disconnected. Total clients: 0"),
            log.Text().rfind("Client disconnected. Total clients: 0"));
}

TEST(HubTest, TheTaskDeliversInOrderAndDiscardsWithoutPages) {
  Hub hub;
  hub.Start();
  // Far more than the broadcast queue holds: without pages the hub must still take them.
  for (size_t i = 0; i < 3 * kBroadcastQueueCapacity; ++i) {
    hub.Broadcast(protocol::NewBroadcast("stream_chunk", "nobody"));
  }
  // Up to a whole broadcast queue of them may still be on the way: room for all of them.
  auto page = std::make_shared<SendQueue>(kBroadcastQueueCapacity + 200);
  hub.Register(page);
  for (int i = 0; i < 100; ++i)
    hub.Broadcast(protocol::NewBroadcast("stream_chunk", std::to_string(i)));
  std::vector<std::string> got;
  ASSERT_TRUE(testing::WaitUntil([&] {
    for (auto& s : drain(*page)) {
      if (s.find("nobody") == std::string::npos) got.push_back(s);  // queued before we joined
    }
    return got.size() >= 100;
  }));
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_NE(got[i].find("\"content\":\"" + std::to_string(i) + "\""), std::string::npos) << i;
  }
}

}  // namespace
}  // namespace websocket
