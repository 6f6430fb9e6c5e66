#pragma once

#include <memory>
#include <span>
#include <string_view>

namespace websocket {

// Writes one buffer to many sockets, each write non-blocking: results[i] is how many bytes
// fds[i] took (perhaps fewer than all, perhaps none), or -errno.
//
// Where the platform can, every write goes to the kernel in one system call. That is what
// makes a broadcast to many pages cheap: entering the kernel costs more than copying a short
// frame, and a page woken by one write would otherwise get the processor before the next write.
// Not thread-safe: one owner at a time (the hub uses it under its delivery lock).
class BatchWriter {
 public:
  BatchWriter();
  ~BatchWriter();
  BatchWriter(const BatchWriter&) = delete;
  BatchWriter& operator=(const BatchWriter&) = delete;

  void Write(std::span<const int> fds, std::string_view bytes, std::span<long> results);

  // False where writes go one call per socket (no kernel support, or it was refused).
  bool batched() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One non-blocking write, as each of the batch's writes is made: bytes taken, or -errno.
long WriteOnce(int fd, std::string_view bytes);

}  // namespace websocket
