#include "websocket/hub.h"

#include <utility>

#include "base/log.h"

namespace websocket {

Hub::Hub(std::chrono::milliseconds dropAfter)
    : dropAfter_(dropAfter), snapshot_(std::make_shared<const Snapshot>()) {}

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

void Hub::Broadcast(const protocol::Message& msg) {
  const std::string frame = EncodeFrame(msg);
  if (!frame.empty()) deliver(frame);
}

void Hub::Broadcast(const std::vector<protocol::Message>& msgs) {
  std::string frames;
  for (const protocol::Message& msg : msgs) frames += EncodeFrame(msg);
  if (!frames.empty()) deliver(frames);
}

void Hub::deliver(const std::string& frame) {
  std::lock_guard turn(deliver_);
  std::shared_ptr<const Snapshot> pages;
  {
    std::lock_guard lock(mu_);
    pages = snapshot_;
  }
  // Everyone with room first, so a full page delays only the messages after this one. Pages
  // whose sockets could take the frame at once get it in one batch of writes.
  Snapshot full;
  staged_.clear();
  fds_.clear();
  for (const auto& page : *pages) {
    int fd = -1;
    switch (page->TryStage(frame, fd)) {
      case SendQueue::Offer::kStaged:
        staged_.push_back(page.get());
        fds_.push_back(fd);
        break;
      case SendQueue::Offer::kFull:
        full.push_back(page);
        break;
      default:
        break;
    }
  }
  results_.resize(fds_.size());
  writer_.Write(fds_, frame, results_);
  for (std::size_t i = 0; i < staged_.size(); ++i) staged_[i]->EndStaged(results_[i]);
  Snapshot stalled;
  for (const auto& page : full) {
    if (page->PushOrStall(frame, dropAfter_) == SendQueue::Offer::kStalled) {
      stalled.push_back(page);
    }
  }
  if (!stalled.empty()) drop(stalled);
}

void Hub::drop(const Snapshot& pages) {
  std::lock_guard lock(mu_);
  for (const auto& page : pages) {
    // Stopped reading: it must not hold up the others or grow without bound.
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
