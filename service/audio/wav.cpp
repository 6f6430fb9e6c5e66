#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "audio/audio.h"

namespace audio {
namespace {

void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

std::string EncodeWAV(const std::vector<float>& samples) {
  const uint32_t dataBytes = static_cast<uint32_t>(2 * samples.size());
  std::string out;
  out.reserve(44 + dataBytes);
  out += "RIFF";
  put32(out, 36 + dataBytes);
  out += "WAVE";
  out += "fmt ";
  put32(out, 16);
  put16(out, 1);  // PCM
  put16(out, 1);  // mono
  put32(out, kSampleRate);
  put32(out, kSampleRate * 2);  // byte rate
  put16(out, 2);                // block alignment
  put16(out, 16);               // bits per sample
  out += "data";
  put32(out, dataBytes);
  for (float s : samples) {
    // The float product truncated toward zero, its low 16 bits kept: samples within -1..1
    // give -32767..32767. Values a conversion cannot hold (NaN, huge) are pinned first.
    float scaled = s * 32767.0f;
    int64_t v = 0;
    if (std::isfinite(scaled)) v = static_cast<int64_t>(std::clamp(scaled, -2.0e9f, 2.0e9f));
    put16(out, static_cast<uint16_t>(static_cast<uint64_t>(v) & 0xffff));
  }
  return out;
}

base::Error SaveAudioToWAV(const std::vector<float>& samples, const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::Error::New(path + ": " + std::strerror(errno));
  // A short write (a full disk) is reported too: a cut-off file would otherwise be uploaded
  // and transcribed as if it were the whole question.
  const std::string bytes = EncodeWAV(samples);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int saved = errno;
      close(fd);
      return base::Error::New(path + ": " + std::strerror(n < 0 ? saved : ENOSPC));
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) return base::Error::New(path + ": " + std::strerror(errno));
  return {};
}

}  // namespace audio
