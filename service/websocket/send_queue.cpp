#include "websocket/send_queue.h"

#include <netinet/in.h>
#include <sys/socket.h>
#if defined(__linux__)
#include <linux/tcp.h>
#endif

#include <cerrno>
#include <exception>
#include <utility>

#include "base/log.h"

namespace websocket {

void AppendTextFrame(std::string& out, std::string_view payload) {
  const uint64_t n = payload.size();
  out.push_back(static_cast<char>(0x81));  // FIN, text; a server's frames are not masked
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  out.append(payload);
}

std::string EncodeFrame(const protocol::Message& msg) {
  std::string json;
  try {
    json = msg.ToJson();
  } catch (const std::exception& e) {
    base::Logf("Error marshaling message: %s", e.what());
    return {};
  }
  std::string frame;
  frame.reserve(json.size() + 10);
  AppendTextFrame(frame, json);
  return frame;
}

// What a call found out under the lock and tells the network thread after releasing it.
struct SendQueue::Notes {
  bool wake = false;
  bool closed = false;
  std::vector<std::function<void(bool)>> drained;
  bool drainedOk = false;
};

SendQueue::SendQueue(int fd, std::size_t limitBytes)
    : limit_(limitBytes == 0 ? 1 : limitBytes), fd_(fd) {}

void SendQueue::SetHooks(std::function<void()> wake, std::function<void()> closed) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
  onClosed_ = std::move(closed);
}

void SendQueue::finish(Notes& notes, std::unique_lock<std::mutex>& lock) {
  std::function<void()> wake = notes.wake ? wake_ : nullptr;
  std::function<void()> closed = notes.closed ? onClosed_ : nullptr;
  lock.unlock();
  if (wake) wake();
  if (closed) closed();
  for (auto& done : notes.drained) done(notes.drainedOk);
}

// Writes as much as the socket takes without waiting.
std::size_t SendQueue::sendSome(const char* data, std::size_t n) {
  std::size_t sent = 0;
  while (sent < n) {
    ssize_t w = ::send(fd_, data + sent, n - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w > 0) {
      sent += static_cast<std::size_t>(w);
      taken_ += static_cast<uint64_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    failed_ = true;
    break;
  }
  return sent;
}

void SendQueue::failLocked(Notes& notes) {
  failed_ = true;
  buf_.clear();
  head_ = 0;
  blocked_ = false;
  room_.notify_all();
  notes.wake = true;  // the network thread finds the failure and shuts the page
  notes.drained = std::move(drained_);
  drained_.clear();
  notes.drainedOk = false;
}

// The socket is full: bytes wait, only Flush writes now, the network thread is told, and from
// now on the clock of "has it stopped reading" runs.
void SendQueue::startWaitingLocked(Notes& notes) {
  blocked_ = true;
  lastProgress_ = Clock::now();
  readMark_ = peerReadLocked();
  readAt_ = lastProgress_;
  notes.wake = true;
}

bool SendQueue::appendLocked(std::string_view bytes, Notes& notes) {
  if (failed_) return false;
  if (!blocked_ && !staged_) {
    // Nothing waits, so nothing can be overtaken: straight into the socket.
    std::size_t sent = sendSome(bytes.data(), bytes.size());
    if (failed_) {
      failLocked(notes);
      return false;
    }
    bytes.remove_prefix(sent);
    if (bytes.empty()) {
      if (sent > 0) lastProgress_ = Clock::now();
      return true;
    }
    startWaitingLocked(notes);
  }
  buf_.append(bytes);
  return true;
}

SendQueue::Offer SendQueue::TryPush(std::string_view frame) {
  std::unique_lock lock(mu_);
  if (closed_ || failed_) return Offer::kClosed;
  if (pendingLocked() >= limit_) return Offer::kFull;
  Notes notes;
  bool ok = appendLocked(frame, notes);
  finish(notes, lock);
  return ok ? Offer::kQueued : Offer::kClosed;
}

SendQueue::Offer SendQueue::TryStage(std::string_view frame, int& fd) {
  std::unique_lock lock(mu_);
  if (closed_ || failed_) return Offer::kClosed;
  if (pendingLocked() >= limit_) return Offer::kFull;
  if (blocked_ || staged_ || pendingLocked() > 0 || fd_ < 0) {
    Notes notes;
    bool ok = appendLocked(frame, notes);
    finish(notes, lock);
    return ok ? Offer::kQueued : Offer::kClosed;
  }
  // The frame waits in the buffer like any other until the caller says what the socket took,
  // so a frame queued meanwhile by another thread lines up behind it.
  buf_.append(frame);
  staged_ = true;
  fd = fd_;
  return Offer::kStaged;
}

void SendQueue::EndStaged(long result) {
  std::unique_lock lock(mu_);
  if (!staged_) return;
  staged_ = false;
  unstaged_.notify_all();
  Notes notes;
  if (failed_) {  // failed or detached meanwhile: the bytes are gone already
    finish(notes, lock);
    return;
  }
  if (result > 0) {
    head_ += static_cast<std::size_t>(result);
    taken_ += static_cast<uint64_t>(result);
    lastProgress_ = Clock::now();
    room_.notify_all();
  } else if (result != -EAGAIN && result != -EWOULDBLOCK && result != -EINTR) {
    failLocked(notes);
    finish(notes, lock);
    return;
  }
  // The rest of the frame, and what others queued meanwhile.
  if (flushLocked(notes) == Flushed::kMore && !blocked_) startWaitingLocked(notes);
  finish(notes, lock);
}

// How much the page has taken. On TCP that is what its end acknowledged: the kernel can still
// take bytes from us (its send buffer grows, small writes are merged) from a page that reads
// nothing, but nothing is acknowledged once the page's receive window is shut.
uint64_t SendQueue::peerReadLocked() const {
#if defined(__linux__)
  struct tcp_info info;
  socklen_t len = sizeof info;
  if (fd_ >= 0 && ::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
      len >= offsetof(struct tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
    return info.tcpi_bytes_acked;
  }
#endif
  return taken_;
}

SendQueue::Offer SendQueue::PushOrStall(std::string_view frame, Clock::duration stallLimit) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_ || failed_) return Offer::kClosed;
    if (pendingLocked() < limit_) break;
    Clock::time_point now = Clock::now();
    if (uint64_t read = peerReadLocked(); read != readMark_) {
      readMark_ = read;
      readAt_ = now;
    }
    if (now < readAt_ + stallLimit) {
      room_.wait_until(lock, readAt_ + stallLimit);
      continue;
    }
    // Pass on for ourselves what there is room for before judging: on a busy machine the
    // network thread may not have had its turn yet.
    Notes notes;
    Flushed flushed = flushLocked(notes);
    finish(notes, lock);
    lock.lock();
    if (flushed == Flushed::kFailed) return Offer::kClosed;
    if (pendingLocked() >= limit_ && peerReadLocked() == readMark_) return Offer::kStalled;
  }
  Notes notes;
  bool ok = appendLocked(frame, notes);
  finish(notes, lock);
  return ok ? Offer::kQueued : Offer::kClosed;
}

bool SendQueue::Push(std::string_view frame) {
  std::unique_lock lock(mu_);
  room_.wait(lock, [&] { return closed_ || failed_ || pendingLocked() < limit_; });
  if (closed_ || failed_) return false;
  Notes notes;
  bool ok = appendLocked(frame, notes);
  finish(notes, lock);
  return ok;
}

bool SendQueue::PushControl(std::string_view bytes) {
  std::unique_lock lock(mu_);
  Notes notes;
  bool ok = appendLocked(bytes, notes);
  finish(notes, lock);
  return ok;
}

SendQueue::Flushed SendQueue::flushLocked(Notes& notes) {
  if (failed_) return Flushed::kFailed;
  // The hub is writing right now; EndStaged passes on what is left, and wakes the network
  // thread again should the socket fill up.
  if (staged_) return Flushed::kAll;
  if (pendingLocked() > 0) {
    std::size_t sent = sendSome(buf_.data() + head_, pendingLocked());
    if (failed_) {
      failLocked(notes);
      return Flushed::kFailed;
    }
    if (sent > 0) {
      head_ += sent;
      lastProgress_ = Clock::now();
      room_.notify_all();
    }
  }
  if (pendingLocked() > 0) {
    // Keep the buffer from growing at the front while a slow page catches up.
    if (head_ >= (64u << 10) && head_ * 2 >= buf_.size()) {
      buf_.erase(0, head_);
      head_ = 0;
    }
    return Flushed::kMore;
  }
  buf_.clear();
  head_ = 0;
  blocked_ = false;
  notes.drained = std::move(drained_);
  drained_.clear();
  notes.drainedOk = true;
  return Flushed::kAll;
}

SendQueue::Flushed SendQueue::Flush() {
  std::unique_lock lock(mu_);
  Notes notes;
  Flushed result = flushLocked(notes);
  notes.wake = false;  // the caller is the network thread and sees the result
  finish(notes, lock);
  return result;
}

void SendQueue::WhenDrained(std::function<void(bool)> done) {
  std::unique_lock lock(mu_);
  if (failed_ || pendingLocked() == 0) {
    bool ok = !failed_;
    lock.unlock();
    done(ok);
    return;
  }
  drained_.push_back(std::move(done));
}

void SendQueue::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return;
  closed_ = true;
  room_.notify_all();
  Notes notes;
  notes.closed = !closedTold_;
  closedTold_ = true;
  finish(notes, lock);
}

void SendQueue::Detach() {
  std::unique_lock lock(mu_);
  // A staged write is a single non-blocking call on its way: the descriptor must not be closed,
  // and its number given to another file, under it.
  unstaged_.wait(lock, [&] { return !staged_; });
  fd_ = -1;
  closed_ = true;
  Notes notes;
  if (!failed_) failLocked(notes);
  notes.wake = false;  // the one detaching is the network thread, already on its way out
  finish(notes, lock);
}

bool SendQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool SendQueue::failed() const {
  std::lock_guard lock(mu_);
  return failed_;
}

std::size_t SendQueue::pending() const {
  std::lock_guard lock(mu_);
  return pendingLocked();
}

SendQueue::Clock::time_point SendQueue::lastProgress() const {
  std::lock_guard lock(mu_);
  return lastProgress_;
}

}  // namespace websocket
