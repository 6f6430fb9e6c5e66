#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/message.h"

namespace websocket {

// How many bytes a page's queue holds beyond what its socket has taken. The kernel's own
// buffers come first (several megabytes on the loopback), so this is only the last stretch
// before a full queue makes the hub wait.
inline constexpr std::size_t kSendQueueLimit = 1 << 20;

// Appends one complete, unmasked text frame holding the payload: every message is one
// WebSocket message of its own, only several of them may share a write.
void AppendTextFrame(std::string& out, std::string_view payload);

// The message as one text frame, encoded once for every page it goes to; empty (after the
// log line) when the encoder fails.
std::string EncodeFrame(const protocol::Message& msg);

// A page's outgoing bytes: whole WebSocket frames, in the order they were queued.
//
// Whoever queues a frame also writes it: while the socket takes bytes, a broadcast goes from
// the thread that made it straight into the page's socket (a non-blocking send), with no other
// thread woken on the way. Only when the socket is full do the bytes wait here; the network
// thread is then told (`wake`), waits until the socket is writable and calls Flush, and
// everything queued meanwhile joins the waiting bytes in order. Every write happens under the
// queue's lock, so frames from different threads never interleave.
//
// The hub judges a page by whether it reads: a page that reads, however fast the stream, keeps
// taking bytes, and the hub waits for room in its queue; a page that has read nothing for a
// while with bytes waiting has stopped reading and is dropped. What the page has read is what
// its end of the connection acknowledged, not what our kernel accepted: the kernel goes on
// taking a little now and then from a page that reads nothing.
class SendQueue {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Offer { kQueued, kFull, kClosed, kStalled, kStaged };
  enum class Flushed { kAll, kMore, kFailed };

  // fd: the page's connected socket, not owned; it must outlive the queue or be Detached first.
  explicit SendQueue(int fd, std::size_t limitBytes = kSendQueueLimit);
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  // Called outside the lock, from whichever thread noticed, and must not block:
  //   wake    bytes wait for the socket, or a write failed: the network thread should Flush;
  //   closed  once, after the first Close.
  void SetHooks(std::function<void()> wake, std::function<void()> closed);

  // The hub, first pass: queues (and writes) the frame unless the queue is full or closed.
  Offer TryPush(std::string_view frame);
  // The hub, first pass, when it writes one frame to many pages together (BatchWriter): like
  // TryPush, but where the frame would go straight into the socket it is left for the caller
  // to write: kStaged, with the descriptor in `fd`. Until EndStaged nobody else writes to the
  // socket (later frames wait behind this one) and the descriptor stays open.
  Offer TryStage(std::string_view frame, int& fd);
  // What the caller's write of the staged frame did: bytes taken, or -errno. Whatever the
  // socket did not take goes out the usual way.
  void EndStaged(long result);
  // The hub, second pass: waits for room while the page keeps reading. kStalled when the page
  // has read nothing for `stallLimit` while bytes waited; the frame is then not queued.
  Offer PushOrStall(std::string_view frame, Clock::duration stallLimit);
  // A direct reply: waits for room as long as it takes. False once the queue is closed.
  bool Push(std::string_view frame);
  // The handshake and the control frames (ping, pong, close): never wait, and still go out
  // after Close, which is how the goodbye gets through. False once the socket is gone.
  bool PushControl(std::string_view bytes);

  // The network thread, when the socket may take more.
  Flushed Flush();
  // Calls `done` (outside the lock, from the thread that finished the job) once nothing waits
  // any more: true when all went out, false when the socket failed or was detached.
  void WhenDrained(std::function<void(bool)> done);

  // No more messages; what is queued still goes out. Idempotent.
  void Close();
  // The socket is about to be closed: forget what waits and never touch the descriptor again.
  void Detach();

  bool closed() const;
  bool failed() const;
  std::size_t pending() const;
  // When the socket last took bytes, or when bytes began to wait, whichever is later. The
  // write deadline runs from here.
  Clock::time_point lastProgress() const;

 private:
  struct Notes;  // what to tell the network thread once the lock is released
  bool appendLocked(std::string_view bytes, Notes& notes);
  Flushed flushLocked(Notes& notes);
  std::size_t sendSome(const char* data, std::size_t n);
  uint64_t peerReadLocked() const;
  void failLocked(Notes& notes);
  void startWaitingLocked(Notes& notes);
  std::size_t pendingLocked() const { return buf_.size() - head_; }
  void finish(Notes& notes, std::unique_lock<std::mutex>& lock);

  const std::size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable room_;
  int fd_;
  std::string buf_;  // bytes the socket has not taken yet, from head_ on
  std::size_t head_ = 0;
  bool blocked_ = false;  // bytes wait for the socket; only Flush writes until they are out
  bool staged_ = false;   // the hub is writing the bytes at head_ itself; nobody else writes
  std::condition_variable unstaged_;
  bool closed_ = false;
  bool closedTold_ = false;
  bool failed_ = false;
  Clock::time_point lastProgress_ = Clock::now();
  uint64_t taken_ = 0;                        // bytes the socket has taken in all
  uint64_t readMark_ = 0;                     // what the page had read when last looked at...
  Clock::time_point readAt_ = lastProgress_;  // ...and since when
  std::function<void()> wake_;
  std::function<void()> onClosed_;
  std::vector<std::function<void(bool)>> drained_;
};

}  // namespace websocket
