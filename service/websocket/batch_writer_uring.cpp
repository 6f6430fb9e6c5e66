#include <liburing.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

#include "websocket/batch_writer.h"

namespace websocket {

namespace {
constexpr unsigned kRingEntries = 64;  // writes per system call; more pages take several
}

struct BatchWriter::Impl {
  io_uring ring{};
  bool ready = false;
};

BatchWriter::BatchWriter() : impl_(std::make_unique<Impl>()) {
  // A kernel without the interface, or one that refuses it (a sandbox, a sysctl), leaves us
  // with one call per socket, which is what the batch does anyway in the end.
  impl_->ready = io_uring_queue_init(kRingEntries, &impl_->ring, 0) == 0;
}

BatchWriter::~BatchWriter() {
  if (impl_->ready) io_uring_queue_exit(&impl_->ring);
}

bool BatchWriter::batched() const { return impl_->ready; }

void BatchWriter::Write(std::span<const int> fds, std::string_view bytes, std::span<long> results) {
  constexpr long kUnknown = std::numeric_limits<long>::min();
  for (std::size_t first = 0; first < fds.size(); first += kRingEntries) {
    const std::size_t count = std::min<std::size_t>(kRingEntries, fds.size() - first);
    if (!impl_->ready || count < 2) {
      for (std::size_t i = first; i < first + count; ++i) results[i] = WriteOnce(fds[i], bytes);
      continue;
    }
    io_uring* ring = &impl_->ring;
    for (std::size_t i = first; i < first + count; ++i) {
      io_uring_sqe* sqe = io_uring_get_sqe(ring);
      // MSG_DONTWAIT: a full socket answers -EAGAIN at once instead of being waited for
      // inside the kernel, so every write is over when the call returns.
      io_uring_prep_send(sqe, fds[i], bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      io_uring_sqe_set_data64(sqe, i);
      results[i] = kUnknown;
    }
    // The kernel takes the writes in order: the first `submitted` of the group.
    const int submitted = std::max(0, io_uring_submit_and_wait(ring, static_cast<unsigned>(count)));
    // The bytes belong to the caller: every write the kernel took is waited for here.
    bool lost = false;
    for (int seen = 0; seen < submitted;) {
      io_uring_cqe* cqe = nullptr;
      int rc = io_uring_wait_cqe(ring, &cqe);
      if (rc == -EINTR) continue;
      if (rc < 0) {
        lost = true;
        break;
      }
      uint64_t i = io_uring_cqe_get_data64(cqe);
      if (i < fds.size()) results[i] = cqe->res;
      io_uring_cqe_seen(ring, cqe);
      ++seen;
    }
    if (lost || submitted != static_cast<int>(count)) {
      // The ring itself misbehaved: it is given up for good, so nothing it still holds can go
      // out later behind newer bytes. A write it took without saying how it went fails its
      // page, since writing it again could double bytes; one it never took is written plainly.
      io_uring_queue_exit(ring);
      impl_->ready = false;
      for (std::size_t i = first; i < first + count; ++i) {
        if (results[i] != kUnknown) continue;
        results[i] =
            i - first < static_cast<std::size_t>(submitted) ? -EIO : WriteOnce(fds[i], bytes);
      }
    }
  }
}

}  // namespace websocket
