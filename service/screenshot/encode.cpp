#include "screenshot/encode.h"

#include <libdeflate.h>
#include <openssl/evp.h>
#include <turbojpeg.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "base/text.h"
#include "screenshot/deflate_split.h"
#include "screenshot/second_thread.h"

namespace screenshot {
namespace {

// A byte buffer from the pixel pool, given back when it goes.
class PooledBuffer {
 public:
  explicit PooledBuffer(std::size_t bytes) : p_(PixelPool::Take(bytes, &capacity_)) {}
  ~PooledBuffer() { PixelPool::Give(p_, capacity_); }
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  uint8_t* get() const { return p_; }

 private:
  std::size_t capacity_ = 0;
  uint8_t* p_;
};

// libdeflate's level 5, one below what every deflate library calls its default: on a desktop
// it spends a tenth less time than level 6 for a file 3 % larger, still smaller than libpng's
// default output. The PNG only goes to the clipboard, so the time matters more than the bytes.
constexpr int kDeflateLevel = 5;
// Pixel data per compressed part, at least, and the most parts: a 1080p picture (6 MB) is six
// parts of about a megabyte, small enough that the two cores finish within a part of each other
// however the JPEG beside them and the parts' content share the work out.
constexpr std::size_t kPartBytes = 1u << 19;
constexpr std::size_t kMaxParts = 6;

void putU32(std::string& out, uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(b, 4);
}

void putChunk(std::string& out, const char type[4], const uint8_t* data, std::size_t len) {
  putU32(out, static_cast<uint32_t>(len));
  std::size_t start = out.size();
  out.append(type, 4);
  if (len) out.append(reinterpret_cast<const char*>(data), len);
  uint32_t crc = libdeflate_crc32(0, out.data() + start, len + 4);
  putU32(out, crc);
}

// One row of RGBA pixels as RGB, `w` pixels: whole 4-byte pixels copied 3 bytes apart, each
// store's fourth byte overwritten by the next pixel. The row's last pixel is copied as 3 bytes:
// a fourth would land on the next row's filter byte, which may belong to another part of the
// PNG, filled earlier or at this moment.
void packRowPlain(const uint8_t* s, uint8_t* d, int w) {
  for (int x = 0; x + 1 < w; ++x, s += 4, d += 3) std::memcpy(d, s, 4);
  if (w > 0) std::memcpy(d, s, 3);
}

#if defined(__x86_64__)
// Four pixels per shuffle, a quarter of the PNG's preparation outside deflate. Each 16-byte
// store writes 12 bytes of pixels and 4 that the next store overwrites, so it stops while 16
// bytes still fit in the row; the plain loop does the rest.
__attribute__((target("ssse3"))) void packRowSSSE3(const uint8_t* s, uint8_t* d, int w) {
  const __m128i order = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  int x = 0;
  for (; x + 6 <= w; x += 4) {
    const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * static_cast<std::size_t>(x)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 3 * static_cast<std::size_t>(x)),
                     _mm_shuffle_epi8(px, order));
  }
  packRowPlain(s + 4 * static_cast<std::size_t>(x), d + 3 * static_cast<std::size_t>(x), w - x);
}
#endif

void packRow(const uint8_t* s, uint8_t* d, int w) {
#if defined(__x86_64__)
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  if (ssse3) return packRowSSSE3(s, d, w);
#endif
  packRowPlain(s, d, w);
}

// libpng spends most of its time in zlib; libdeflate compresses the same data about twice as
// fast at the same level. libdeflate works on whole buffers only, so the container (signature,
// IHDR, IDAT, IEND, each with its CRC) is written here around its zlib stream.
//
// Deflate is nine tenths of the PNG's time and libdeflate uses one core, so a large picture's
// rows are compressed in parts, each made into PNG rows by the thread that compresses it, and
// any thread with nothing else to do may take a part (Work). Finish() makes the file.
class PNGWork {
 public:
  explicit PNGWork(const RGBAImage& img)
      : img_(img),
        rowBytes_(static_cast<std::size_t>(std::max(img.Width, 0)) * 3 + 1),
        rawSize_(rowBytes_ * static_cast<std::size_t>(std::max(img.Height, 0))),
        // The work buffers come from the pixel pool: fresh ones cost a page fault per 4 KiB on
        // every question.
        raw_(rawSize_),
        deflate_(raw_.get(), rawSize_, cuts(), kDeflateLevel,
                 [this](std::size_t from, std::size_t to) {
                   fillRows(static_cast<int>(from / rowBytes_), static_cast<int>(to / rowBytes_));
                 }) {}

  void Work() {
    if (!empty()) deflate_.Work();
  }

  base::Result<std::string> Finish() {
    if (empty()) return base::Error::New("empty image");
    Work();  // whatever nobody took

    std::string out;
    out.reserve(8 + 25 + 12 + deflate_.JoinedSize() + 12 * (deflate_.JoinedSize() >> 20) + 12);
    out.append("\x89PNG\r\n\x1a\n", 8);
    uint8_t ihdr[13];
    const uint32_t w = static_cast<uint32_t>(img_.Width), h = static_cast<uint32_t>(img_.Height);
    for (int i = 0; i < 4; ++i) {
      ihdr[i] = static_cast<uint8_t>(w >> (24 - 8 * i));
      ihdr[4 + i] = static_cast<uint8_t>(h >> (24 - 8 * i));
    }
    ihdr[8] = 8;   // bit depth
    ihdr[9] = 2;   // colour type RGB
    ihdr[10] = 0;  // deflate
    ihdr[11] = 0;  // adaptive filtering (every row uses None)
    ihdr[12] = 0;  // not interlaced
    putChunk(out, "IHDR", ihdr, sizeof ihdr);
    // The stream goes straight into the file, after its IDAT's length and type; a fresh copy of
    // half a megabyte costs a page fault per 4 KiB.
    const std::size_t idat = out.size();
    out.append(8, '\0');
    if (!deflate_.Join(out)) return base::Error::New("deflate failed");
    const std::size_t zlen = out.size() - idat - 8;
    // One IDAT per 1 MiB, the size decoders and other writers are used to: a longer stream is
    // cut into more (rare: a 1080p desktop is about half a megabyte).
    constexpr std::size_t kIDATMax = 1 << 20;
    if (zlen > kIDATMax) {
      const std::string z = out.substr(idat + 8);
      out.resize(idat);
      const auto* zdata = reinterpret_cast<const uint8_t*>(z.data());
      for (std::size_t off = 0; off < z.size(); off += kIDATMax) {
        putChunk(out, "IDAT", zdata + off, std::min(kIDATMax, z.size() - off));
      }
    } else {
      std::string head;
      putU32(head, static_cast<uint32_t>(zlen));
      head.append("IDAT", 4);
      out.replace(idat, 8, head);
      putU32(out, libdeflate_crc32(0, out.data() + idat + 4, zlen + 4));
    }
    putChunk(out, "IEND", nullptr, 0);
    return out;
  }

 private:
  bool empty() const { return img_.Width <= 0 || img_.Height <= 0; }

  // Parts begin at whole rows.
  std::vector<std::size_t> cuts() const {
    std::vector<std::size_t> at;
    if (empty()) return at;
    const std::size_t parts =
        std::clamp<std::size_t>(rawSize_ / kPartBytes, 1, std::min<std::size_t>(kMaxParts, img_.Height));
    for (std::size_t i = 1; i < parts; ++i) {
      at.push_back(rowBytes_ * (static_cast<std::size_t>(img_.Height) * i / parts));
    }
    return at;
  }

  void fillRows(int from, int to) {
    for (int y = from; y < to; ++y) {
      uint8_t* d = raw_.get() + rowBytes_ * static_cast<std::size_t>(y);
      *d++ = 0;  // filter type None
      packRow(img_.Row(y), d, img_.Width);
    }
  }

  const RGBAImage& img_;
  const std::size_t rowBytes_;
  const std::size_t rawSize_;
  PooledBuffer raw_;
  PartedDeflate deflate_;
};

}  // namespace

base::Result<std::string> EncodePNG(const RGBAImage& img) {
  PNGWork png(img);
  BesideSecondThread([&] { png.Work(); }, [&] { png.Work(); });
  return png.Finish();
}

base::Result<std::string> EncodeJPEG(const RGBAImage& img, int quality) {
  if (img.Width <= 0 || img.Height <= 0) return base::Error::New("empty image");
  std::unique_ptr<void, decltype(&tjDestroy)> tj(tjInitCompress(), &tjDestroy);
  if (!tj) return base::Error::New(tjGetErrorStr2(nullptr));
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  if (tjCompress2(tj.get(), img.Pix.get(), img.Width, static_cast<int>(img.Stride()), img.Height,
                  TJPF_RGBX, &buf, &size, TJSAMP_420, quality, 0) != 0) {
    std::string msg = tjGetErrorStr2(tj.get());
    tjFree(buf);
    return base::Error::New(msg);
  }
  std::string out(reinterpret_cast<const char*>(buf), size);
  tjFree(buf);
  return out;
}

std::string EncodeBase64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock takes an int length; a screenshot JPEG is far below that, but stay correct
  // by encoding in pieces whose length is a multiple of 3.
  constexpr std::size_t kPiece = 3 * (1 << 28);
  std::size_t in = 0, o = 0;
  while (in < bytes.size()) {
    std::size_t n = std::min(kPiece, bytes.size() - in);
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + o),
                                  reinterpret_cast<const unsigned char*>(bytes.data() + in),
                                  static_cast<int>(n));
    in += n;
    o += static_cast<std::size_t>(written);
  }
  out.resize(o);
  return out;
}

Encoded EncodeForQuestion(const RGBAImage& img) {
  Encoded e;
  // Two workers on the PNG's parts while this thread makes the JPEG and its text, then takes
  // what parts are left: the JPEG is a third of the work, so no core waits for the other.
  PNGWork png(img);
  BesideSecondThread([&] { png.Work(); }, [&] {
    e.JPEG = EncodeJPEG(img);
    if (e.JPEG.ok()) e.Base64 = EncodeBase64(e.JPEG.value());
    png.Work();
  });
  e.PNG = png.Finish();
  return e;
}

}  // namespace screenshot
