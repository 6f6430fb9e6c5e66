#include "screenshot/encode.h"

#include <libdeflate.h>
#include <openssl/evp.h>
#include <turbojpeg.h>

#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "screenshot/deflate_split.h"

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

// The level every deflate library calls its default (zlib's Z_DEFAULT_COMPRESSION is 6).
constexpr int kDeflateDefaultLevel = 6;
// From this much pixel data on, the PNG is compressed on two cores (a 1080p picture is 6 MB).
constexpr std::size_t kTwoCoreBytes = 1u << 20;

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

}  // namespace

// libpng spends most of its time in zlib; libdeflate compresses the same data about twice as
// fast at the same level. libdeflate works on whole buffers only, so the container (signature,
// IHDR, IDAT, IEND, each with its CRC) is written here around its zlib stream.
base::Result<std::string> EncodePNG(const RGBAImage& img) {
  if (img.Width <= 0 || img.Height <= 0) return base::Error::New("empty image");
  const std::size_t rowBytes = static_cast<std::size_t>(img.Width) * 3 + 1;
  const std::size_t rawSize = rowBytes * static_cast<std::size_t>(img.Height);
  // Both work buffers come from the pixel pool: fresh ones cost a page fault per 4 KiB on every
  // question (one more byte here for the last pixel's spare byte, see below).
  PooledBuffer raw(rawSize + 1);
  for (int y = 0; y < img.Height; ++y) {
    uint8_t* d = raw.get() + rowBytes * static_cast<std::size_t>(y);
    const uint8_t* s = img.Row(y);
    *d++ = 0;  // filter type None
    // Whole 4-byte pixels copied 3 bytes apart: each store's fourth byte is overwritten by the
    // next pixel, the row's last one by the next row's filter byte (or lands in the spare byte).
    for (int x = 0; x < img.Width; ++x, s += 4, d += 3) std::memcpy(d, s, 4);
  }

  // Deflate is nine tenths of the PNG's time and libdeflate uses one core: a large image is
  // compressed in two halves side by side, joined into the one stream PNG allows.
  std::string joined;
  if (rawSize >= kTwoCoreBytes && img.Height >= 2) {
    joined = ZlibCompressOnTwoCores(raw.get(), rawSize,
                                    rowBytes * static_cast<std::size_t>(img.Height / 2),
                                    kDeflateDefaultLevel);
  }
  std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> comp(
      nullptr, &libdeflate_free_compressor);
  std::size_t zlen = joined.size();
  std::unique_ptr<PooledBuffer> single;
  const uint8_t* zdata = reinterpret_cast<const uint8_t*>(joined.data());
  if (joined.empty()) {
    comp.reset(libdeflate_alloc_compressor(kDeflateDefaultLevel));
    if (!comp) return base::Error::New("cannot allocate the deflate compressor");
    const std::size_t bound = libdeflate_zlib_compress_bound(comp.get(), rawSize);
    single = std::make_unique<PooledBuffer>(bound);
    zlen = libdeflate_zlib_compress(comp.get(), raw.get(), rawSize, single->get(), bound);
    if (zlen == 0) return base::Error::New("deflate output does not fit its bound");
    zdata = single->get();
  }

  std::string out;
  out.reserve(zlen + 64);
  out.append("\x89PNG\r\n\x1a\n", 8);
  uint8_t ihdr[13];
  const uint32_t w = static_cast<uint32_t>(img.Width), h = static_cast<uint32_t>(img.Height);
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
  // One IDAT per 1 MiB, the size decoders and other writers are used to.
  constexpr std::size_t kIDATMax = 1 << 20;
  for (std::size_t off = 0; off < zlen; off += kIDATMax) {
    putChunk(out, "IDAT", zdata + off, std::min(kIDATMax, zlen - off));
  }
  putChunk(out, "IEND", nullptr, 0);
  return out;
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
  std::thread png;
  try {
    png = std::thread([&] { e.PNG = EncodePNG(img); });
  } catch (const std::system_error&) {
    e.PNG = EncodePNG(img);  // no thread to be had: the same work, one after the other
  }
  e.JPEG = EncodeJPEG(img);
  if (e.JPEG.ok()) e.Base64 = EncodeBase64(e.JPEG.value());
  if (png.joinable()) png.join();
  return e;
}

}  // namespace screenshot
