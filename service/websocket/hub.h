#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/channel.h"
#include "protocol/message.h"
#include "websocket/send_queue.h"

namespace websocket {

inline constexpr std::size_t kBroadcastQueueCapacity = 256;

// Knows every connected page and copies each broadcast into every page's send queue. The
// hub never waits on a page: a page whose queue is full when a broadcast arrives is dropped
// on the spot (its queue closed, so its writer says goodbye), and the others still get the
// message. Pages are known only by their send queues, so the hub needs no sockets.
class Hub {
 public:
  explicit Hub(std::size_t broadcastCapacity = kBroadcastQueueCapacity);
  // Stops the hub's task; broadcasts still waiting are discarded.
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Starts the task that drains the broadcast queue. Once only.
  void Start();

  void Register(std::shared_ptr<SendQueue> queue);
  // Removes and closes the queue if it is still registered. Logs the count either way.
  void Unregister(const std::shared_ptr<SendQueue>& queue);

  // Queues a message for every page, waiting while the broadcast queue is full.
  void Broadcast(protocol::Message msg);

  // What the task does with one broadcast: encode it once and offer it to every page.
  // Exposed so the drop rule can be exercised without the task's timing.
  void Deliver(const protocol::Message& msg);

  std::size_t ClientCount() const;

 private:
  using Snapshot = std::vector<std::shared_ptr<SendQueue>>;
  void run();
  void rebuildSnapshotLocked();

  base::Channel<protocol::Message> broadcast_;
  mutable std::mutex mu_;
  std::unordered_set<std::shared_ptr<SendQueue>> clients_;
  // Copy of clients_ handed to each delivery, so offering never happens under mu_.
  std::shared_ptr<const Snapshot> snapshot_;
  std::thread task_;
};

}  // namespace websocket
