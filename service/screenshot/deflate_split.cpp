#include "screenshot/deflate_split.h"

#include "screenshot/image.h"

#include <libdeflate.h>

#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace screenshot {
namespace {

// Reads a deflate stream's bits, least significant first, from a 64-bit buffer refilled a word
// at a time; past the end it reads zeros and over() tells.
class Bits {
 public:
  Bits(const uint8_t* p, std::size_t n) : p_(p), n_(n) {}
  std::size_t pos() const { return 8 * next_ - static_cast<std::size_t>(cnt_); }
  bool over() const { return pos() > 8 * n_; }
  uint32_t peek(int count) {  // count <= 32
    if (cnt_ < count) refill();
    return static_cast<uint32_t>(buf_ & ((uint64_t{1} << count) - 1));
  }
  uint32_t take(int count) {
    uint32_t v = peek(count);
    drop(count);
    return v;
  }
  void drop(int count) {  // at most what the last peek made sure of
    buf_ >>= count;
    cnt_ -= count;
  }
  void skip(std::size_t count) { seek(pos() + count); }
  void align() { drop(cnt_ % 8); }

 private:
  void refill() {
    if (next_ + 8 <= n_) {
      uint64_t w;
      std::memcpy(&w, p_ + next_, 8);
      if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
      buf_ |= w << cnt_;
      const int add = (63 - cnt_) / 8;
      next_ += static_cast<std::size_t>(add);
      cnt_ += 8 * add;
      return;
    }
    while (cnt_ <= 56) {
      const uint64_t b = next_ < n_ ? p_[next_] : 0;
      buf_ |= b << cnt_;
      ++next_;
      cnt_ += 8;
    }
  }
  void seek(std::size_t bit) {
    next_ = bit / 8;
    buf_ = 0;
    cnt_ = 0;
    if (bit % 8) take(static_cast<int>(bit % 8));
  }

  const uint8_t* p_;
  std::size_t n_;
  std::size_t next_ = 0;  // the next byte to load
  uint64_t buf_ = 0;
  int cnt_ = 0;  // valid bits in buf_
};

constexpr int kMaxBits = 15;
constexpr int kFastBits = 10;

// A canonical Huffman code: codes up to 10 bits from a small table indexed by the next bits,
// longer (rare) ones bit by bit from the counts per length. A block's tables are built for each
// block, and libdeflate makes many small ones, so the table stays small.
class Huffman {
 public:
  bool build(const uint8_t* lengths, int count) {
    count_.fill(0);
    for (int i = 0; i < count; ++i) count_[lengths[i]]++;
    count_[0] = 0;
    int left = 1;
    for (int len = 1; len <= kMaxBits; ++len) {
      left = 2 * left - count_[len];
      if (left < 0) return false;  // over-full
    }
    std::array<int, kMaxBits + 2> offs{};
    for (int len = 1; len <= kMaxBits; ++len) offs[len + 1] = offs[len] + count_[len];
    symbols_.resize(static_cast<std::size_t>(count));
    for (int sym = 0; sym < count; ++sym) {
      if (lengths[sym]) symbols_[static_cast<std::size_t>(offs[lengths[sym]]++)] = static_cast<uint16_t>(sym);
    }
    fast_.fill(0);
    uint32_t code = 0;
    std::size_t index = 0;
    for (int len = 1; len <= kFastBits; ++len) {
      for (int k = 0; k < count_[len]; ++k, ++code, ++index) {
        uint32_t rev = 0;
        for (int i = 0; i < len; ++i) rev |= ((code >> i) & 1u) << (len - 1 - i);
        const uint32_t entry = symbols_[index] | (static_cast<uint32_t>(len) << 16);
        for (uint32_t j = rev; j < (1u << kFastBits); j += 1u << len) fast_[j] = entry;
      }
      code <<= 1;
    }
    return true;
  }
  // The next symbol, or -1 for a code that is not in the table.
  int decode(Bits& in) const {
    const uint32_t e = fast_[in.peek(kFastBits)];
    if (e != 0) {
      in.drop(static_cast<int>(e >> 16));
      return static_cast<int>(e & 0xffff);
    }
    // Bit by bit, as the code's definition reads.
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= kMaxBits; ++len) {
      code |= static_cast<int>(in.take(1));
      const int n = count_[len];
      if (code - n < first) return symbols_[static_cast<std::size_t>(index + (code - first))];
      index += n;
      first = (first + n) << 1;
      code <<= 1;
    }
    return -1;
  }

 private:
  std::array<int, kMaxBits + 1> count_{};
  std::vector<uint16_t> symbols_;
  std::array<uint32_t, 1u << kFastBits> fast_{};
};

constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

bool walkSymbols(Bits& in, const Huffman& lit, const Huffman& dist) {
  for (;;) {
    if (in.over()) return false;
    const int sym = lit.decode(in);
    if (sym < 0 || sym > 285) return false;
    if (sym < 256) continue;
    if (sym == 256) return true;
    in.take(kLengthExtra[sym - 257]);
    const int d = dist.decode(in);
    if (d < 0 || d > 29) return false;
    in.take(kDistExtra[d]);
  }
}

bool dynamicCodes(Bits& in, Huffman& lit, Huffman& dist) {
  static constexpr uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                         11, 4, 12, 3, 13, 2, 14, 1, 15};
  const int hlit = static_cast<int>(in.take(5)) + 257;
  const int hdist = static_cast<int>(in.take(5)) + 1;
  const int hclen = static_cast<int>(in.take(4)) + 4;
  uint8_t clen[19] = {};
  for (int i = 0; i < hclen; ++i) clen[kOrder[i]] = static_cast<uint8_t>(in.take(3));
  Huffman cl;
  if (!cl.build(clen, 19)) return false;
  uint8_t lengths[320] = {};
  for (int i = 0; i < hlit + hdist;) {
    if (in.over()) return false;
    const int sym = cl.decode(in);
    if (sym < 0) return false;
    if (sym < 16) {
      lengths[i++] = static_cast<uint8_t>(sym);
      continue;
    }
    int repeat = 0;
    uint8_t value = 0;
    if (sym == 16) {
      if (i == 0) return false;
      value = lengths[i - 1];
      repeat = 3 + static_cast<int>(in.take(2));
    } else if (sym == 17) {
      repeat = 3 + static_cast<int>(in.take(3));
    } else {
      repeat = 11 + static_cast<int>(in.take(7));
    }
    if (i + repeat > hlit + hdist) return false;
    while (repeat--) lengths[i++] = value;
  }
  return lit.build(lengths, hlit) && dist.build(lengths + hlit, hdist);
}

// Compressors are large (over a megabyte of tables each) and kept for the next picture: one for
// each of the two threads that compress a picture's parts at once.
constexpr std::size_t kKeptCompressors = 2;
using Compressor = std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)>;
std::mutex g_compressors_mu;
// Never destroyed, like the pixel pool: the kept compressors stay reachable, not lost, at exit.
auto& g_compressors = *new std::vector<std::pair<int, libdeflate_compressor*>>;

Compressor takeCompressor(int level) {
  {
    std::lock_guard lock(g_compressors_mu);
    for (auto it = g_compressors.begin(); it != g_compressors.end(); ++it) {
      if (it->first == level) {
        libdeflate_compressor* c = it->second;
        g_compressors.erase(it);
        return Compressor(c, &libdeflate_free_compressor);
      }
    }
  }
  return Compressor(libdeflate_alloc_compressor(level), &libdeflate_free_compressor);
}

void giveCompressor(Compressor c, int level) {
  std::lock_guard lock(g_compressors_mu);
  if (g_compressors.size() < kKeptCompressors) g_compressors.emplace_back(level, c.release());
}

// Output room from the pixel pool (fresh megabytes cost a page fault per 4 KiB).
struct Buffer {
  explicit Buffer(std::size_t bytes) : p(PixelPool::Take(bytes, &capacity)) {}
  ~Buffer() { PixelPool::Give(p, capacity); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  std::size_t capacity = 0;
  uint8_t* p;
};

}  // namespace

bool FindFinalBlock(const uint8_t* p, std::size_t n, std::size_t* startBit, std::size_t* endBit) {
  Bits in(p, n);
  Huffman lit, dist;
  for (;;) {
    const std::size_t start = in.pos();
    const bool final = in.take(1) != 0;
    const uint32_t type = in.take(2);
    if (type == 0) {
      in.align();
      const uint32_t len = in.take(16);
      const uint32_t nlen = in.take(16);
      if ((len ^ 0xffffu) != nlen) return false;
      in.skip(8 * static_cast<std::size_t>(len));
    } else if (type == 1) {
      uint8_t l[288 + 32];
      for (int i = 0; i < 288; ++i) l[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
      for (int i = 0; i < 32; ++i) l[288 + i] = 5;
      if (!lit.build(l, 288) || !dist.build(l + 288, 32) || !walkSymbols(in, lit, dist)) {
        return false;
      }
    } else if (type == 2) {
      if (!dynamicCodes(in, lit, dist) || !walkSymbols(in, lit, dist)) return false;
    } else {
      return false;
    }
    if (in.over()) return false;
    if (final) {
      *startBit = start;
      *endBit = in.pos();
      return true;
    }
  }
}

struct PartedDeflate::Part {
  std::unique_ptr<Buffer> z;
  std::size_t len = 0;  // 0: failed
  std::size_t startBit = 0, endBit = 0;  // of its final block, for every part but the last
};

PartedDeflate::PartedDeflate(const uint8_t* data, std::size_t size, std::vector<std::size_t> cuts,
                             int level, std::function<void(std::size_t, std::size_t)> fill)
    : data_(data), size_(size), level_(level), fill_(std::move(fill)) {
  bounds_.push_back(0);
  for (std::size_t c : cuts) {
    if (c > bounds_.back() && c < size) bounds_.push_back(c);
  }
  bounds_.push_back(size);
  for (std::size_t i = 0; i + 1 < bounds_.size(); ++i) parts_.push_back(std::make_unique<Part>());
}

PartedDeflate::~PartedDeflate() = default;

void PartedDeflate::Work() {
  for (;;) {
    const std::size_t i = next_.fetch_add(1);
    if (i >= parts_.size()) return;
    const std::size_t from = bounds_[i], to = bounds_[i + 1];
    if (fill_) fill_(from, to);
    Compressor c = takeCompressor(level_);
    if (!c) continue;  // the part stays failed, and so does the join
    Part& part = *parts_[i];
    part.z = std::make_unique<Buffer>(libdeflate_deflate_compress_bound(c.get(), to - from));
    part.len = libdeflate_deflate_compress(c.get(), data_ + from, to - from, part.z->p,
                                           part.z->capacity);
    giveCompressor(std::move(c), level_);
    // Found here, on the worker, so the join is only copying.
    if (part.len != 0 && i + 1 < parts_.size() &&
        (!FindFinalBlock(part.z->p, part.len, &part.startBit, &part.endBit) ||
         (part.endBit + 7) / 8 > part.len)) {
      part.len = 0;
    }
  }
}

std::size_t PartedDeflate::JoinedSize() const {
  std::size_t total = 2 + 4;
  for (const auto& part : parts_) total += part->len + 6;
  return total;
}

bool PartedDeflate::Join(std::string& out) {
  for (const auto& part : parts_) {
    if (part->len == 0) return false;
  }
  out.reserve(out.size() + JoinedSize());
  out.push_back(static_cast<char>(0x78));  // deflate, 32 KiB window
  out.push_back(static_cast<char>(0x9c));  // the default level's hint; check bits fit 0x789c
  for (std::size_t i = 0; i < parts_.size(); ++i) {
    const Part& part = *parts_[i];
    const char* z = reinterpret_cast<const char*>(part.z->p);
    if (i + 1 == parts_.size()) {
      out.append(z, part.len);
      break;
    }
    // The part up to its end code, its final block made ordinary.
    const std::size_t at = out.size();
    const std::size_t start = part.startBit, end = part.endBit;
    out.append(z, (end + 7) / 8);
    out[at + start / 8] = static_cast<char>(out[at + start / 8] & ~(1u << (start % 8)));
    if (end % 8 != 0) {
      out.back() = static_cast<char>(out.back() & ((1u << (end % 8)) - 1));  // bits after it: 0
    }
    // An empty stored block, not final: its three header bits are 0 and follow the end code; it
    // then skips to a byte boundary and has LEN 0, NLEN 0xffff.
    if (end % 8 == 0 || end % 8 > 5) out.push_back('\0');  // room for the 3 header bits
    out.append("\x00\x00\xff\xff", 4);
  }
  const uint32_t adler = libdeflate_adler32(1, data_, size_);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(adler >> shift));
  return true;
}

}  // namespace screenshot
