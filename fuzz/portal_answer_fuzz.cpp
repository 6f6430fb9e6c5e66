// What the screenshot portal answers: the body of its Response signal as it comes off the bus
// (any program on the bus may send one, and its signature is the sender's choice), the local
// path of the file its "uri" names, and the PNG decoding of that file. Besides memory errors it
// checks that a signal of another type is not read as an answer, that a named file is an
// absolute local path, that a decoded picture fits the sides the decoder allows and is opaque,
// and that GLib warns about nothing (its warnings are made fatal here).
#include <gio/gio.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "screenshot/capture_platform.h"
#include "screenshot/image.h"

namespace {

// The bodies a sender may give the signal: the portal's own, and others of its shape.
constexpr const char* kTypes[] = {"(ua{sv})", "(ua{sv})", "(ua{sv})", "(ua{ss})",
                                  "(u)",      "(sa{sv})", "(uv)",     "(ua{sv}s)"};

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Pictures the decoder accepts but that take long to fill are left out: the size limits have
// their own unit tests, and the fuzzer's time is better spent on the decoding itself.
bool hugeButAllowed(const std::string& png) {
  static const uint8_t kSig[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (png.size() < 24 || std::memcmp(png.data(), kSig, 8) != 0) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(png.data());
  uint64_t w = be32(p + 16), h = be32(p + 20);
  return w <= 32768 && h <= 32768 && w * h > (1u << 22);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Byte 0 picks the signal's type, bytes 1-2 give the length of its serialised body, the
  // rest after the body is the file the answer names.
  if (size < 3) return 0;
  const char* type = kTypes[data[0] % (sizeof kTypes / sizeof *kTypes)];
  size_t bodySize = std::min<size_t>((size_t{data[1]} << 8) | data[2], size - 3);
  // GLib keeps the bytes, as GDBus does with what it read from the socket.
  GBytes* bytes = g_bytes_new(data + 3, bodySize);
  GVariant* params =
      g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE(type), bytes, /*trusted=*/FALSE));
  g_bytes_unref(bytes);

  std::optional<screenshot::PortalAnswer> answer = screenshot::ReadPortalAnswer(params);
  if (answer.has_value() != (std::strcmp(type, "(ua{sv})") == 0)) std::abort();
  if (answer) {
    std::string path = screenshot::FileURIToPath(answer->uri);
    if (!path.empty() && (path[0] != '/' || path.find('\0') != std::string::npos)) std::abort();
  }
  g_variant_unref(params);

  std::string png(reinterpret_cast<const char*>(data + 3 + bodySize), size - 3 - bodySize);
  if (hugeButAllowed(png)) return 0;
  base::Result<screenshot::RGBAImage> img = screenshot::DecodePNG(png);
  if (img.ok()) {
    const screenshot::RGBAImage& im = img.value();
    if (im.Width < 1 || im.Height < 1 || im.Width > 32768 || im.Height > 32768) std::abort();
    for (size_t i = 3; i < im.Bytes(); i += 4) {
      if (im.Pix[i] != 255) std::abort();
    }
  }
  return 0;
}
