#pragma once

#include <mutex>

namespace base {

// A signal with room for exactly one pending raise and no payload. It is pollable: fd() is
// readable exactly while a raise is pending, so a reader can wait on a socket and on the
// signal in one poll() and wake at once. Only one waiter takes a raise (TryTake).
class OneSlotSignal {
 public:
  OneSlotSignal();
  ~OneSlotSignal();
  OneSlotSignal(const OneSlotSignal&) = delete;
  OneSlotSignal& operator=(const OneSlotSignal&) = delete;

  // Never waits; a second raise while one is pending changes nothing.
  void Raise();
  // Takes the pending raise if there is one.
  bool TryTake();
  // Removes any pending raise; returns at once when there is none.
  void Drain() { TryTake(); }
  bool pending() const;

  int fd() const { return fd_; }

 private:
  mutable std::mutex mu_;
  bool pending_ = false;
  int fd_ = -1;
};

}  // namespace base
