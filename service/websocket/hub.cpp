#include "websocket/hub.h"

#include <exception>
#include <utility>

#include "base/log.h"

namespace websocket {

Hub::Hub(std::size_t broadcastCapacity)
    : broadcast_(broadcastCapacity), snapshot_(std::make_shared<const Snapshot>()) {}

Hub::~Hub() {
  broadcast_.Close();
  if (task_.joinable()) task_.join();
}

void Hub::Start() {
  if (!task_.joinable()) task_ = std::thread([this] { run(); });
}

void Hub::run() {
  while (auto msg = broadcast_.Receive()) Deliver(*msg);
}

void Hub::rebuildSnapshotLocked() {
  snapshot_ = std::make_shared<const Snapshot>(clients_.begin(), clients_.end());
}

void Hub::Register(std::shared_ptr<SendQueue> queue) {
  std::size_t count;
  {
    std::lock_guard lock(mu_);
    clients_.insert(std::move(queue));
    rebuildSnapshotLocked();
    count = clients_.size();
  }
  base::Logf("WebSocket: New client connected. Total clients: %zu", count);
}

void Hub::Unregister(const std::shared_ptr<SendQueue>& queue) {
  std::size_t count;
  {
    std::lock_guard lock(mu_);
    if (clients_.erase(queue) > 0) {
      rebuildSnapshotLocked();
      queue->Close();
    }
    count = clients_.size();
  }
  base::Logf("WebSocket: Client disconnected. Total clients: %zu", count);
}

void Hub::Broadcast(protocol::Message msg) { broadcast_.Send(std::move(msg)); }

void Hub::Deliver(const protocol::Message& msg) {
  Payload payload = EncodePayload(msg);
  if (!payload) return;
  std::shared_ptr<const Snapshot> pages;
  {
    std::lock_guard lock(mu_);
    pages = snapshot_;
  }
  std::vector<std::shared_ptr<SendQueue>> full;
  for (const auto& page : *pages) {
    if (page->TryPush(payload) == SendQueue::Offer::kFull) full.push_back(page);
  }
  if (full.empty()) return;
  std::lock_guard lock(mu_);
  for (const auto& page : full) {
    // A page that stops reading must not hold up the others or grow without bound.
    page->Close();
    clients_.erase(page);
  }
  rebuildSnapshotLocked();
}

std::size_t Hub::ClientCount() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

}  // namespace websocket
