#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "protocol/message.h"

namespace websocket {

inline constexpr std::size_t kSendQueueCapacity = 256;

// One page's outgoing messages, already encoded. A broadcast is encoded once and the same
// bytes are shared by every page's queue.
using Payload = std::shared_ptr<const std::string>;

// Encodes a message once for every queue it goes to; null (after the log line) when the
// encoder fails.
Payload EncodePayload(const protocol::Message& msg);

// A page's send queue: filled by the hub (never waiting) and by the page's own command
// handlers (waiting for room), drained by the page's writer on the network thread. The
// writer never blocks: when it finds the queue empty it arms a wake-up, and the next push
// or the close fires it once.
class SendQueue {
 public:
  enum class Offer { kQueued, kFull, kClosed };
  enum class Take { kMessage, kClosed, kEmpty };

  explicit SendQueue(std::size_t capacity = kSendQueueCapacity);
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  // Called outside the lock, at most once per armed wait; must not block.
  void SetWakeup(std::function<void()> wakeup);

  Offer TryPush(Payload payload);
  // Waits while full. False when the queue is (or becomes) closed; the payload is dropped.
  bool Push(Payload payload);
  // Idempotent. Messages already queued are still handed to the writer, then kClosed.
  void Close();

  // The writer's side. kEmpty arms the wake-up.
  Take TakeOrArm(Payload* out);

  bool closed() const;
  std::size_t size() const;

 private:
  void pushLocked(Payload payload, std::unique_lock<std::mutex>& lock);

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_full_;
  std::deque<Payload> items_;
  bool closed_ = false;
  bool armed_ = false;
  std::function<void()> wakeup_;
};

}  // namespace websocket
