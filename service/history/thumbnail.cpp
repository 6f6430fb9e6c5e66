#include "history/thumbnail.h"

#include "history/base64.h"

#include <openssl/evp.h>
#include <turbojpeg.h>

#include <algorithm>
#include <vector>

namespace history {

std::string EncodeBase64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string DecodeBase64(std::string_view text) {
  std::string out((text.size() / 4 + 1) * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts the padding as data.
  std::size_t pad = 0;
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '=' && pad < 2; --i) ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

namespace {

struct Handle {
  tjhandle h;
  explicit Handle(tjhandle x) : h(x) {}
  ~Handle() {
    if (h) tjDestroy(h);
  }
};

}  // namespace

std::string MakeThumbnail(std::string_view jpegBase64, int maxWidth) {
  std::string jpeg = DecodeBase64(jpegBase64);
  if (jpeg.empty()) return {};
  Handle dec(tjInitDecompress());
  if (!dec.h) return {};
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  auto* src = reinterpret_cast<unsigned char*>(jpeg.data());
  auto srcSize = static_cast<unsigned long>(jpeg.size());
  if (tjDecompressHeader3(dec.h, src, srcSize, &w, &h, &subsamp, &colorspace) != 0 || w <= 0 ||
      h <= 0) {
    return {};
  }
  // The decoder scales by 1/2, 1/4, 1/8 almost for free: take the smallest picture that is
  // still at least as wide as the thumbnail, then thin it out to the width.
  int n = 0;
  tjscalingfactor* factors = tjGetScalingFactors(&n);
  int sw = w, sh = h;
  for (int i = 0; i < n; ++i) {
    int fw = TJSCALED(w, factors[i]), fh = TJSCALED(h, factors[i]);
    if (fw >= maxWidth && fw < sw && factors[i].num <= factors[i].denom) {
      sw = fw;
      sh = fh;
    }
  }
  std::vector<unsigned char> rgb(static_cast<std::size_t>(sw) * sh * 3);
  if (tjDecompress2(dec.h, src, srcSize, rgb.data(), sw, 0, sh, TJPF_RGB, TJFLAG_FASTDCT) != 0) {
    return {};
  }
  int tw = std::min(sw, maxWidth);
  int th = std::max(1, static_cast<int>(static_cast<long long>(sh) * tw / sw));
  std::vector<unsigned char> small(static_cast<std::size_t>(tw) * th * 3);
  for (int y = 0; y < th; ++y) {
    const unsigned char* row = rgb.data() + static_cast<std::size_t>(y * sh / th) * sw * 3;
    for (int x = 0; x < tw; ++x) {
      const unsigned char* p = row + static_cast<std::size_t>(x * sw / tw) * 3;
      std::copy(p, p + 3, small.data() + (static_cast<std::size_t>(y) * tw + x) * 3);
    }
  }
  Handle enc(tjInitCompress());
  if (!enc.h) return {};
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  if (tjCompress2(enc.h, small.data(), tw, 0, th, TJPF_RGB, &out, &outSize, TJSAMP_420, 70,
                  TJFLAG_FASTDCT) != 0) {
    tjFree(out);
    return {};
  }
  std::string result(reinterpret_cast<char*>(out), outSize);
  tjFree(out);
  return result;
}

}  // namespace history
