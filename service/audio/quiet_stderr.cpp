#include "audio/quiet_stderr.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>

#include "base/log.h"

namespace audio::internal {

bool IsProbeNoise(std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return true;
  // JACK's client library, when no JACK server runs.
  static constexpr std::array<std::string_view, 4> kJack = {
      "Cannot connect to server socket",
      "Cannot connect to server request channel",
      "jack server is not running or cannot be started",
      "JackShmReadWritePtr",
  };
  for (std::string_view j : kJack) {
    if (line.find(j) != std::string_view::npos) return true;
  }
  if (line.substr(0, 9) != "ALSA lib ") return false;
  // ALSA walking its stock device names for cards, OSS and servers that are not there. A broken
  // user configuration reads differently ("parse error", "Unexpected char", ...) and passes.
  static constexpr std::array<std::string_view, 13> kAlsa = {
      "cannot find card",
      "Cannot get card index",
      "Invalid card",
      "Invalid field card",
      "Unknown PCM",
      "Unknown parameters",
      "error evaluating",
      "returned error",
      "Evaluate error",
      "Cannot open device /dev/dsp",
      "is only for playback",
      "PulseAudio: Unable to connect",
      "Unable to find definition",
  };
  for (std::string_view a : kAlsa) {
    if (line.find(a) != std::string_view::npos) return true;
  }
  return false;
}

void RunWithFilteredStderr(const std::function<void()>& fn,
                           const std::function<bool(std::string_view line)>& isNoise) {
  std::fflush(stderr);
  std::FILE* scratch = std::tmpfile();
  int saved = scratch ? dup(STDERR_FILENO) : -1;
  if (!scratch || saved < 0 || dup2(fileno(scratch), STDERR_FILENO) < 0) {
    // Without a scratch file the chatter simply shows; the call itself must still happen.
    if (saved >= 0) close(saved);
    if (scratch) std::fclose(scratch);
    fn();
    return;
  }
  fn();
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);

  std::rewind(scratch);
  std::string kept;
  int hidden = 0;
  char buf[4096];
  std::string line;
  auto take = [&](const std::string& l) {
    if (isNoise(l)) {
      if (l.find_first_not_of(" \t\r") != std::string::npos) hidden++;
    } else {
      kept += l;
      kept += '\n';
    }
  };
  while (std::fgets(buf, sizeof buf, scratch)) {
    line += buf;
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
      take(line);
      line.clear();
    }
  }
  if (!line.empty()) take(line);
  std::fclose(scratch);
  if (!kept.empty()) base::WriteAll(STDERR_FILENO, kept);
  if (hidden > 0) {
    base::Logf("Audio: %d lines of sound-system probing (absent cards, servers) not shown; "
               "DEBUG_MODE=true shows them",
               hidden);
  }
}

}  // namespace audio::internal
