#include "base/signal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace base {

OneSlotSignal::OneSlotSignal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Without the descriptor no stop could ever reach a waiting reader; nothing sensible to do.
  if (fd_ < 0) std::abort();
}

OneSlotSignal::~OneSlotSignal() { close(fd_); }

void OneSlotSignal::Raise() {
  std::lock_guard lock(mu_);
  if (pending_) return;
  pending_ = true;
  uint64_t one = 1;
  [[maybe_unused]] auto n = write(fd_, &one, sizeof one);
}

bool OneSlotSignal::TryTake() {
  std::lock_guard lock(mu_);
  if (!pending_) return false;
  pending_ = false;
  uint64_t value;
  [[maybe_unused]] auto n = read(fd_, &value, sizeof value);
  return true;
}

bool OneSlotSignal::pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

}  // namespace base
