#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "protocol/message.h"
#include "websocket/batch_writer.h"
#include "websocket/send_queue.h"

namespace websocket {

// How long the hub waits for a page whose queue is full while the page reads nothing.
inline constexpr std::chrono::milliseconds kDefaultDropAfter{1000};

// Knows every connected page and copies each broadcast into every page's send queue.
//
// A broadcast is delivered on the thread that makes it: encoded once, then written into each
// page's queue, which for a page that keeps up means straight into its socket; the pages that
// keep up get it in one batch of writes (one system call where the kernel allows). No thread
// is woken on the way, which is what keeps a streamed piece's trip short on a busy machine.
// Broadcasts from several threads take turns, so every page sees them in one order.
//
// The drop rule: a page whose queue is full is waited for, not dropped, as long as its socket
// keeps taking bytes, however big the burst. The waiting holds up the broadcaster, and with it
// the reading of the answer stream, so a burst from the API is passed on at the pace the pages
// read it and nothing is lost. A page that has taken nothing for `dropAfter` while bytes
// waited has stopped reading: it is dropped (its queue closed, so its writer says goodbye),
// and the others are held up no longer than that.
class Hub {
 public:
  explicit Hub(std::chrono::milliseconds dropAfter = kDefaultDropAfter);
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  void Register(std::shared_ptr<SendQueue> queue);
  // Removes and closes the queue if it is still registered. Logs the count either way.
  void Unregister(const std::shared_ptr<SendQueue>& queue);

  // Delivers a message to every page; returns once each page has it queued or was dropped.
  void Broadcast(const protocol::Message& msg);
  // The same for messages made at one moment: in order, in one write per page.
  void Broadcast(const std::vector<protocol::Message>& msgs);

  std::size_t ClientCount() const;

 private:
  using Snapshot = std::vector<std::shared_ptr<SendQueue>>;
  void rebuildSnapshotLocked();
  void deliver(const std::string& frames);
  void drop(const Snapshot& pages);

  const std::chrono::milliseconds dropAfter_;
  // One broadcast at a time; held while waiting for a full page. Guards the writer and the
  // scratch lists below, kept between broadcasts so a streamed piece allocates nothing.
  std::mutex deliver_;
  BatchWriter writer_;
  std::vector<SendQueue*> staged_;
  std::vector<int> fds_;
  std::vector<long> results_;
  mutable std::mutex mu_;
  std::unordered_set<std::shared_ptr<SendQueue>> clients_;
  // Copy of clients_ handed to each delivery, so writing never happens under mu_.
  std::shared_ptr<const Snapshot> snapshot_;
};

}  // namespace websocket
