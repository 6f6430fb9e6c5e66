#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace screenshot {

// Pixel memory of large images is kept for the next image instead of going back to the system:
// a fresh 33 MB block (a 4K desktop) is mapped anew on every allocation, and the page faults of
// its first touch cost from 2 ms to over a second on a loaded virtual machine, more than the
// capture itself. A few blocks are kept, so a question's capture, its scaled copy and the PNG
// encoder's work buffers each find theirs the next time.
class PixelPool {
 public:
  static constexpr std::size_t kMinPooled = 1u << 20;
  static constexpr std::size_t kMaxKept = 6;

  // A block of at least `bytes`, its real size in *capacity.
  static uint8_t* Take(std::size_t bytes, std::size_t* capacity) {
    if (bytes >= kMinPooled) {
      std::lock_guard lock(mu());
      auto& kept = blocks();
      auto best = kept.end();
      for (auto it = kept.begin(); it != kept.end(); ++it) {
        // The smallest that fits, and none more than twice the size, so a small image never
        // takes the desktop's block.
        if (it->second >= bytes && it->second / 2 <= bytes &&
            (best == kept.end() || it->second < best->second)) {
          best = it;
        }
      }
      if (best != kept.end()) {
        uint8_t* p = best->first;
        *capacity = best->second;
        kept.erase(best);
        return p;
      }
    }
    *capacity = bytes;
    return new uint8_t[bytes];
  }
  static void Give(uint8_t* p, std::size_t capacity) {
    if (capacity >= kMinPooled) {
      std::lock_guard lock(mu());
      if (blocks().size() < kMaxKept) {
        blocks().emplace_back(p, capacity);
        return;
      }
    }
    delete[] p;
  }

 private:
  static std::mutex& mu() {
    static auto* m = new std::mutex;
    return *m;
  }
  // Never destroyed: an image freed during exit may still give its block back, and the kept
  // blocks stay reachable from here, so leak checkers count them as held, not lost.
  static std::vector<std::pair<uint8_t*, std::size_t>>& blocks() {
    static auto* b = new std::vector<std::pair<uint8_t*, std::size_t>>;
    return *b;
  }
};

struct PixelsFree {
  std::size_t capacity = 0;
  void operator()(uint8_t* p) const { PixelPool::Give(p, capacity); }
};

// 8 bits per channel in the order red, green, blue, alpha; rows from the top, stride exactly
// 4 × width, alpha 255 everywhere. Move-only: a 4K desktop is 33 MB and is never copied.
struct RGBAImage {
  int Width = 0;
  int Height = 0;
  // Uninitialised on purpose: every byte is written by whoever fills it.
  std::unique_ptr<uint8_t[], PixelsFree> Pix;

  static RGBAImage Allocate(int width, int height) {
    RGBAImage img;
    img.Width = width;
    img.Height = height;
    std::size_t capacity = 0;
    uint8_t* p = PixelPool::Take(img.Bytes(), &capacity);
    img.Pix = std::unique_ptr<uint8_t[], PixelsFree>(p, PixelsFree{capacity});
    return img;
  }
  std::size_t Stride() const { return static_cast<std::size_t>(Width) * 4; }
  std::size_t Bytes() const { return Stride() * static_cast<std::size_t>(Height); }
  uint8_t* Row(int y) { return Pix.get() + Stride() * static_cast<std::size_t>(y); }
  const uint8_t* Row(int y) const { return Pix.get() + Stride() * static_cast<std::size_t>(y); }
};

}  // namespace screenshot
