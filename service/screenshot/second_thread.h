#pragma once

#include <system_error>
#include <thread>

namespace screenshot {

// Runs `aside` on a second thread while `here` runs on this one, and returns once both are done.
// Without a thread to be had (the process at its limit) both run here, one after the other: the
// picture comes later, never not at all.
template <typename Aside, typename Here>
void BesideSecondThread(Aside&& aside, Here&& here) {
  std::thread second;
  try {
    second = std::thread([&] { aside(); });
  } catch (const std::system_error&) {
  }
  here();
  if (second.joinable()) {
    second.join();
  } else {
    aside();
  }
}

// `rows(from, to)` over [0, height): in two halves on two threads when `worthAThread`, else at
// once here.
template <typename Rows>
void RowsInTwoHalves(int height, bool worthAThread, Rows&& rows) {
  if (!worthAThread) return rows(0, height);
  const int half = height / 2;
  BesideSecondThread([&] { rows(half, height); }, [&] { rows(0, half); });
}

}  // namespace screenshot
