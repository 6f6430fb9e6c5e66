#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace screenshot {

// One zlib stream (RFC 1950) of a buffer at libdeflate level `level`, made from parts that are
// compressed independently, by whichever threads have time, and then joined: every part's final
// block is turned into an ordinary one and followed by an empty stored block that brings the
// next part to a byte boundary. What a decoder sees is one valid stream; each part after the
// first only starts without the 32 KiB of history before it.
//
// Any number of threads may call Work() at once; each takes parts nobody has taken yet until
// none is left. Join() comes after every Work() has returned.
class PartedDeflate {
 public:
  // `cuts`: ascending offsets inside (0, size) where parts begin; none gives one part. `fill`,
  // when given, writes data[from, to) just before that part is compressed, so the caller's
  // preparation of the data is spread over the workers too.
  PartedDeflate(const uint8_t* data, std::size_t size, std::vector<std::size_t> cuts, int level,
                std::function<void(std::size_t from, std::size_t to)> fill = {});
  ~PartedDeflate();
  PartedDeflate(const PartedDeflate&) = delete;
  PartedDeflate& operator=(const PartedDeflate&) = delete;

  void Work();
  // Appends the zlib stream to `out`, the caller's file around it, so the stream is written
  // once; false (and `out` as it was) on any failure: a compressor that could not be had, a part
  // that did not fit its bound.
  bool Join(std::string& out);
  // Bytes Join will append, at most.
  std::size_t JoinedSize() const;

 private:
  struct Part;
  const uint8_t* data_;
  std::size_t size_;
  std::vector<std::size_t> bounds_;  // part i is [bounds_[i], bounds_[i + 1])
  int level_;
  std::function<void(std::size_t, std::size_t)> fill_;
  std::vector<std::unique_ptr<Part>> parts_;
  std::atomic<std::size_t> next_{0};
};

// Where the final block of a raw deflate stream (RFC 1951) begins and where its end-of-block code
// ends, in bits from the start. False when the stream is not valid deflate.
bool FindFinalBlock(const uint8_t* p, std::size_t n, std::size_t* startBit, std::size_t* endBit);

}  // namespace screenshot
