// Which echo canceller to build on: WebRTC's audio processing or speexdsp's, on the same
// material. Not part of the build (it needs both libraries; the service links only the one we
// kept). Run by hand:
//
//   g++ -O2 -std=c++20 bench/echo_compare.cpp -o /tmp/echo_compare \
//       $(pkg-config --cflags --libs webrtc-audio-processing speexdsp)
//   /tmp/echo_compare FAR1.raw FAR2.raw NEAR.raw [LEAD_MS]
//
// The three files are 16-kHz mono s16 speech (espeak-ng through sox). The microphone is made as
// a laptop hears a call: the user's voice plus the speakers at a leak and a delay, and a second,
// later and weaker path as a room adds. The reference is handed to each canceller already
// aligned to the direct path, as the service does after its delay estimate, or LEAD_MS ahead of
// it with that delay told to the canceller (WebRTC's wants its reference a little early).
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 16000;
constexpr int kFrame = 160;

std::vector<float> readRaw(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> s((std::istreambuf_iterator<char>(f)), {});
  std::vector<int16_t> pcm(s.size() / 2);
  std::memcpy(pcm.data(), s.data(), pcm.size() * 2);
  std::vector<float> out(pcm.size());
  for (size_t i = 0; i < pcm.size(); i++) out[i] = pcm[i] / 32768.0f;
  return out;
}

void addAt(std::vector<float>& dst, const std::vector<float>& src, double at, float gain = 1) {
  size_t o = static_cast<size_t>(at * kRate);
  for (size_t i = 0; i < src.size() && o + i < dst.size(); i++) dst[o + i] += gain * src[i];
}

double energy(const std::vector<float>& x, size_t a, size_t b) {
  double e = 1e-12;
  for (size_t i = a; i < b && i < x.size(); i++) e += double(x[i]) * x[i];
  return e;
}

struct Scene {
  std::vector<float> far, near, echo, mic;
  double farStart = 0.5, farEnd, dtFrom, dtTo;
};

Scene makeScene(const std::vector<float>& f1, const std::vector<float>& f2,
                const std::vector<float>& n1, double leakDb, double delayMs) {
  Scene s;
  const double total = 15.0;
  s.far.assign(size_t(total * kRate), 0);
  s.near.assign(s.far.size(), 0);
  addAt(s.far, f1, s.farStart);
  s.farEnd = s.farStart + f1.size() / double(kRate);
  double f2at = s.farEnd + 0.7;
  addAt(s.far, f2, f2at);
  s.dtFrom = f2at + 1.5;
  addAt(s.near, n1, s.dtFrom);
  s.dtTo = std::min(f2at + f2.size() / double(kRate), s.dtFrom + n1.size() / double(kRate));
  float g = std::pow(10.0f, float(leakDb) / 20);
  size_t d = size_t(delayMs * kRate / 1000), d2 = d + 35 * kRate / 1000;
  s.echo.assign(s.far.size(), 0);
  for (size_t i = 0; i < s.far.size(); i++) {
    if (i >= d) s.echo[i] += g * s.far[i - d];
    if (i >= d2) s.echo[i] += 0.3f * g * s.far[i - d2];
  }
  uint32_t seed = 1;
  s.mic.resize(s.far.size());
  for (size_t i = 0; i < s.mic.size(); i++) {
    seed = seed * 1664525u + 1013904223u;
    float noise = ((seed >> 8) / float(1 << 24) - 0.5f) * 2e-4f;
    s.mic[i] = s.near[i] + s.echo[i] + noise;
  }
  return s;
}

// Processes one 10-ms frame: (aligned reference, microphone) -> output.
using Canceller = std::function<void(const float* ref, const float* mic, float* out)>;
int g_leadMs = 0;

struct Result {
  double erle, settle, corr, cpu;
  size_t lag = 0;
};

Result measure(const Scene& s, double delayMs, const Canceller& run) {
  size_t d = size_t((delayMs - g_leadMs) * kRate / 1000);
  std::vector<float> out(s.mic.size(), 0), ref(kFrame);
  auto t0 = std::chrono::steady_clock::now();
  for (size_t at = 0; at + kFrame <= s.mic.size(); at += kFrame) {
    for (int i = 0; i < kFrame; i++) ref[i] = at + i >= d ? s.far[at + i - d] : 0;
    run(ref.data(), s.mic.data() + at, out.data() + at);
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  Result r{};
  r.cpu = 100.0 * secs / (s.mic.size() / double(kRate));
  size_t p = size_t(s.dtFrom * kRate), q = size_t(s.dtTo * kRate);
  // Steady state: the first question's last 3 s, where only the speakers sound.
  size_t a = size_t((s.farEnd - 3.0) * kRate), b = size_t(s.farEnd * kRate);
  r.erle = 10 * std::log10(energy(s.echo, a, b) / energy(out, a + r.lag, b + r.lag));
  r.settle = -1;
  const size_t w = kRate / 5;  // 200 ms windows with echo energy worth measuring
  for (size_t x = size_t(s.farStart * kRate); x + w < b; x += kFrame) {
    double e = energy(s.echo, x, x + w);
    if (e < 1e-3) continue;
    if (10 * std::log10(e / energy(out, x + r.lag, x + r.lag + w)) >= 20) {
      r.settle = (x + w) / double(kRate) - s.farStart;
      break;
    }
  }
  // The canceller may delay its output (a block's worth): the best lag counts.
  r.corr = -1;
  for (size_t lag = 0; lag <= 2 * kFrame * 4; lag++) {
    double xy = 0, xx = 1e-12, yy = 1e-12;
    for (size_t i = p; i < q; i++) {
      xy += double(out[i + lag]) * s.near[i];
      xx += double(out[i + lag]) * out[i + lag];
      yy += double(s.near[i]) * s.near[i];
    }
    if (xy / std::sqrt(xx * yy) > r.corr) {
      r.corr = xy / std::sqrt(xx * yy);
      r.lag = lag;
    }
  }
  return r;
}

struct Candidate {
  std::string name;
  std::function<Canceller()> make;
  std::shared_ptr<void> keep;
};

Canceller webrtcCanceller(bool extended, bool agnostic = false,
                          webrtc::EchoCancellation::SuppressionLevel level =
                              webrtc::EchoCancellation::kHighSuppression) {
  webrtc::Config cfg;
  cfg.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(extended));
  cfg.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(agnostic));
  std::shared_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(cfg));
  apm->echo_cancellation()->enable_drift_compensation(false);
  apm->echo_cancellation()->set_suppression_level(level);
  apm->echo_cancellation()->Enable(true);
  webrtc::StreamConfig sc(kRate, 1);
  return [apm, sc](const float* ref, const float* mic, float* out) {
    float rbuf[kFrame], rout[kFrame];
    std::memcpy(rbuf, ref, sizeof rbuf);
    const float* rin[] = {rbuf};
    float* ro[] = {rout};
    apm->ProcessReverseStream(rin, sc, sc, ro);
    apm->set_stream_delay_ms(g_leadMs);
    const float* in[] = {mic};
    float* o[] = {out};
    apm->ProcessStream(in, sc, sc, o);
  };
}

Canceller speexCanceller(int tailMs, bool residual) {
  SpeexEchoState* st = speex_echo_state_init(kFrame, tailMs * kRate / 1000);
  int rate = kRate;
  speex_echo_ctl(st, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  SpeexPreprocessState* pp = nullptr;
  if (residual) {
    pp = speex_preprocess_state_init(kFrame, kRate);
    speex_preprocess_ctl(pp, SPEEX_PREPROCESS_SET_ECHO_STATE, st);
    int off = 0;
    speex_preprocess_ctl(pp, SPEEX_PREPROCESS_SET_DENOISE, &off);
  }
  std::shared_ptr<SpeexEchoState> hold(st, [pp](SpeexEchoState* s) {
    speex_echo_state_destroy(s);
    if (pp) speex_preprocess_state_destroy(pp);
  });
  return [hold, pp](const float* ref, const float* mic, float* out) {
    spx_int16_t r[kFrame], m[kFrame], o[kFrame];
    for (int i = 0; i < kFrame; i++) {
      r[i] = spx_int16_t(std::lround(std::clamp(ref[i], -1.0f, 1.0f) * 32767));
      m[i] = spx_int16_t(std::lround(std::clamp(mic[i], -1.0f, 1.0f) * 32767));
    }
    speex_echo_cancellation(hold.get(), m, r, o);
    if (pp) speex_preprocess_run(pp, o);
    for (int i = 0; i < kFrame; i++) out[i] = o[i] / 32768.0f;
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s FAR1.raw FAR2.raw NEAR.raw\n", argv[0]);
    return 2;
  }
  if (argc > 4) g_leadMs = std::atoi(argv[4]);
  auto f1 = readRaw(argv[1]), f2 = readRaw(argv[2]), n1 = readRaw(argv[3]);
  struct Named {
    const char* name;
    std::function<Canceller()> make;
  };
  std::vector<Named> cands = {
      {"webrtc aec", [] { return webrtcCanceller(false); }},
      {"webrtc aec extended", [] { return webrtcCanceller(true); }},
      {"webrtc aec agnostic", [] { return webrtcCanceller(false, true); }},
      {"webrtc aec moderate", [] {
         return webrtcCanceller(false, false, webrtc::EchoCancellation::kModerateSuppression);
       }},
      {"webrtc aec low", [] {
         return webrtcCanceller(false, false, webrtc::EchoCancellation::kLowSuppression);
       }},
      {"speex mdf 128ms", [] { return speexCanceller(128, false); }},
      {"speex mdf 128ms + residual", [] { return speexCanceller(128, true); }},
  };
  std::printf("%-28s %6s %6s | %8s %9s %7s %6s\n", "canceller", "leak", "delay", "ERLE dB",
              "settle s", "DT corr", "CPU %");
  for (const auto& c : cands) {
    for (double leak : {0.0, -6.0, -12.0}) {
      for (double delay : {10.0, 40.0, 150.0}) {
        Scene s = makeScene(f1, f2, n1, leak, delay);
        Result r = measure(s, delay, c.make());
        std::printf("%-28s %6.0f %6.0f | %8.1f %9.2f %7.3f %6.2f lag %zu\n", c.name, leak, delay, r.erle,
                    r.settle, r.corr, r.cpu, r.lag);
      }
    }
  }
}
