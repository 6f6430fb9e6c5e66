// The service's echo canceller on two recorded streams, in the capture's 100-ms periods:
//
//   echo_bench MIC.f32 REF.f32 OUT.f32 [--webrtc | --speex] [--suppression low|moderate|high]
//              [--extended] [--agnostic] [--lead MS] [--tail MS] [--take-over DB] [--residue DB]
//              [--listening] [--off]
//
// The options set up the cancellers otherwise than the service does, to compare: --webrtc or
// --speex alone instead of both (see EchoTuning). --listening runs
// conversation mode's path instead of push-to-talk's: the same canceller, behind the residue
// suppression that keeps what it leaves of the speakers from opening empty lines. --off measures
// the microphone as it is, uncancelled.
// Inputs are 16-kHz mono float32 recordings of the microphone and of the speakers (system
// audio), started together; the cleaned microphone is written to OUT. Prints one JSON line:
// the processing time per second of audio, and the canceller's own delay and removal figures.
// bench/echo_bench.mjs makes the recordings on the PulseAudio rig and computes the rest.
#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "audio/echo_canceller.h"
#include "audio/listen_echo.h"

namespace {

std::vector<float> readF32(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), {});
  std::vector<float> out(bytes.size() / sizeof(float));
  std::copy_n(bytes.data(), out.size() * sizeof(float), reinterpret_cast<char*>(out.data()));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  audio::EchoTuning tuning;
  bool listening = false, cancel = true;
  bool ok = argc >= 4;
  for (int i = 4; ok && i < argc; i++) {
    const bool more = i + 1 < argc;
    if (!std::strcmp(argv[i], "--webrtc")) {
      tuning.library = audio::EchoTuning::Library::WebRtc;
    } else if (!std::strcmp(argv[i], "--speex")) {
      tuning.library = audio::EchoTuning::Library::Speex;
    } else if (!std::strcmp(argv[i], "--tail") && more) {
      tuning.tailMs = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--take-over") && more) {
      tuning.takeOverDb = std::atof(argv[++i]);
    } else if (!std::strcmp(argv[i], "--residue") && more) {
      tuning.residueDb = std::atof(argv[++i]);
    } else if (!std::strcmp(argv[i], "--off")) {
      cancel = false;
    } else if (!std::strcmp(argv[i], "--listening")) {
      listening = true;
    } else if (!std::strcmp(argv[i], "--extended")) {
      tuning.extendedFilter = true;
    } else if (!std::strcmp(argv[i], "--agnostic")) {
      tuning.delayAgnostic = true;
    } else if (!std::strcmp(argv[i], "--lead") && more) {
      tuning.leadMs = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--suppression") && more) {
      const char* v = argv[++i];
      using S = audio::EchoTuning::Suppression;
      tuning.suppression = !std::strcmp(v, "high") ? S::High : !std::strcmp(v, "moderate") ? S::Moderate : S::Low;
    } else {
      ok = false;
    }
  }
  if (!ok) {
    std::fprintf(stderr,
                 "usage: %s MIC.f32 REF.f32 OUT.f32 [--webrtc | --speex] [--suppression low|moderate|high] "
                 "[--extended] [--agnostic] [--lead MS] [--tail MS] [--take-over DB] [--residue DB] "
                 "[--listening] [--off]\n",
                 argv[0]);
    return 2;
  }
  const std::vector<float> mic = readF32(argv[1]), ref = readF32(argv[2]);
  const size_t n = std::min(mic.size(), ref.size());
  auto c = std::make_shared<audio::EchoCanceller>(cancel, 16000, tuning);
  std::vector<float> out;
  out.reserve(n);
  // CPU time, not wall time: on a busy machine the process waits for a core, and that is not
  // the canceller's cost.
  const std::clock_t t0 = std::clock();
  if (listening) {
    // Conversation mode's path: the canceller behind the residue suppression, both streams
    // read at the same moments.
    audio::internal::ListenEcho echo([&] { return c; }, [](const audio::EchoCanceller&) {});
    const auto start = audio::internal::ListenEcho::Clock::now();
    for (size_t at = 0; at < n; at += 1600) {
      const size_t k = std::min<size_t>(1600, n - at);
      const auto read = start + std::chrono::milliseconds(at / 16);
      echo.Reference(ref.data() + at, k, read);
      echo.Microphone(mic.data() + at, k, read, out);
    }
    echo.Closed(1, out);
    echo.Closed(0, out);
    echo.Finish();
  } else {
    for (size_t at = 0; at < n; at += 1600) {
      const size_t k = std::min<size_t>(1600, n - at);
      c->PushMicrophone(mic.data() + at, k, out);
      c->PushReference(ref.data() + at, k);
    }
    c->Flush(out);
  }
  const double secs = static_cast<double>(std::clock() - t0) / CLOCKS_PER_SEC;
  std::ofstream(argv[3], std::ios::binary)
      .write(reinterpret_cast<const char*>(out.data()),
             static_cast<std::streamsize>(out.size() * sizeof(float)));
  const audio::EchoStatus s = c->Status();
  std::printf("{\"cpu_percent\": %.3f, \"audio_seconds\": %.2f, \"delay_ms\": %.1f, \"removed_db\": %.1f}\n",
              100.0 * secs / (static_cast<double>(n) / 16000), static_cast<double>(n) / 16000,
              s.delayMs.value_or(-1), s.removedDb.value_or(-1));
}
