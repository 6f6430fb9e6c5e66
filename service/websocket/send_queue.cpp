#include "websocket/send_queue.h"

#include <exception>
#include <utility>

#include "base/log.h"

namespace websocket {

Payload EncodePayload(const protocol::Message& msg) {
  try {
    return std::make_shared<const std::string>(msg.ToJson());
  } catch (const std::exception& e) {
    base::Logf("Error marshaling message: %s", e.what());
    return nullptr;
  }
}

SendQueue::SendQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

void SendQueue::SetWakeup(std::function<void()> wakeup) {
  std::lock_guard lock(mu_);
  wakeup_ = std::move(wakeup);
}

void SendQueue::pushLocked(Payload payload, std::unique_lock<std::mutex>& lock) {
  items_.push_back(std::move(payload));
  if (!armed_) return;
  armed_ = false;
  auto wakeup = wakeup_;
  lock.unlock();
  if (wakeup) wakeup();
}

SendQueue::Offer SendQueue::TryPush(Payload payload) {
  std::unique_lock lock(mu_);
  if (closed_) return Offer::kClosed;
  if (items_.size() >= capacity_) return Offer::kFull;
  pushLocked(std::move(payload), lock);
  return Offer::kQueued;
}

bool SendQueue::Push(Payload payload) {
  std::unique_lock lock(mu_);
  not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
  if (closed_) return false;
  pushLocked(std::move(payload), lock);
  return true;
}

void SendQueue::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return;
  closed_ = true;
  not_full_.notify_all();
  if (!armed_) return;
  armed_ = false;
  auto wakeup = wakeup_;
  lock.unlock();
  if (wakeup) wakeup();
}

SendQueue::Take SendQueue::TakeOrArm(Payload* out) {
  std::lock_guard lock(mu_);
  if (!items_.empty()) {
    *out = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return Take::kMessage;
  }
  if (closed_) return Take::kClosed;
  armed_ = true;
  return Take::kEmpty;
}

bool SendQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t SendQueue::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

}  // namespace websocket
