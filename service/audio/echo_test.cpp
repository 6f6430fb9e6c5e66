#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "audio/delay_estimator.h"
#include "audio/echo_canceller.h"
#include "audio/echo_guard.h"

namespace audio {
namespace {

constexpr size_t kRate = 16000;

// Deterministic noise in -1..1.
struct Noise {
  uint32_t seed;
  float next() {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / static_cast<float>(1 << 23) - 1.0f;
  }
};

// A stand-in for speech: noise in syllables of 80 to 250 ms with pauses of 40 to 300 ms
// between them, each at its own loudness, so its envelope has a shape to find.
std::vector<float> talk(double seconds, uint32_t seed, float amp = 0.2f) {
  Noise n{seed}, pick{seed * 7 + 3};
  std::vector<float> out;
  const size_t total = static_cast<size_t>(seconds * kRate);
  while (out.size() < total) {
    const auto syllable = static_cast<size_t>((0.08 + 0.17 * (pick.next() + 1) / 2) * kRate);
    const float level = amp * (0.3f + 0.7f * (pick.next() + 1) / 2);
    for (size_t i = 0; i < syllable && out.size() < total; i++) {
      const float shape = std::sin(static_cast<float>(M_PI) * i / syllable);
      out.push_back(level * shape * n.next());
    }
    const auto pause = static_cast<size_t>((0.04 + 0.26 * (pick.next() + 1) / 2) * kRate);
    for (size_t i = 0; i < pause && out.size() < total; i++) out.push_back(0);
  }
  return out;
}

// What a microphone hears of `ref` played `delayMs` earlier at `gain`, plus `own` and hiss.
std::vector<float> heard(const std::vector<float>& ref, double delayMs, float gain,
                         const std::vector<float>& own = {}, float hiss = 0.0005f) {
  const auto d = static_cast<size_t>(delayMs * kRate / 1000);
  Noise n{99};
  std::vector<float> mic(ref.size());
  for (size_t i = 0; i < mic.size(); i++) {
    mic[i] = (i >= d ? gain * ref[i - d] : 0) + (i < own.size() ? own[i] : 0) + hiss * n.next();
  }
  return mic;
}

std::optional<DelayEstimate> estimate(const std::vector<float>& mic,
                                      const std::vector<float>& ref) {
  DelayEstimator e;
  for (size_t at = 0; at < mic.size(); at += 160) {
    e.Feed(mic.data() + at, ref.data() + at, std::min<size_t>(160, mic.size() - at));
  }
  return e.Estimate();
}

TEST(DelayEstimator, FindsKnownDelays) {
  struct Case {
    double delayMs;
    float gain, hiss;
  };
  const Case cases[] = {
      {10, 1.0f, 0.0005f},  {40, 0.5f, 0.0005f}, {150, 0.25f, 0.0005f},
      {300, 0.5f, 0.0005f}, {0, 0.5f, 0.0005f},
      // Loud noise in the room (-20 dB under the echo) still leaves the envelope's shape.
      {40, 0.5f, 0.01f},
  };
  const auto ref = talk(3.0, 1);
  for (const Case& c : cases) {
    auto e = estimate(heard(ref, c.delayMs, c.gain, {}, c.hiss), ref);
    ASSERT_TRUE(e) << c.delayMs << " ms";
    EXPECT_NEAR(e->delayMs, c.delayMs, 3.0) << c.delayMs << " ms";
    EXPECT_GT(e->correlation, 0.5) << c.delayMs << " ms";
  }
}

TEST(DelayEstimator, AMicrophoneThatStartedLateReadsAsANegativeDelay) {
  const auto ref = talk(3.0, 2);
  std::vector<float> mic(ref.size(), 0);
  const size_t ahead = 30 * kRate / 1000;
  for (size_t i = 0; i + ahead < ref.size(); i++) mic[i] = 0.5f * ref[i + ahead];
  auto e = estimate(mic, ref);
  ASSERT_TRUE(e);
  EXPECT_NEAR(e->delayMs, -30, 3.0);
}

TEST(DelayEstimator, GivesNoEstimateWithoutEvidence) {
  const auto speech = talk(3.0, 3);
  const std::vector<float> silence(speech.size(), 0.0f);
  // Silence in the reference says nothing, whatever the microphone hears.
  EXPECT_FALSE(estimate(speech, silence));
  // Unrelated talkers: no echo to find.
  for (uint32_t seed = 20; seed < 30; seed++) {
    EXPECT_FALSE(estimate(talk(3.0, seed), talk(3.0, seed + 100))) << seed;
  }
}

TEST(DelayEstimator, KeepsItsEstimateThroughSilenceAndFollowsAChange) {
  const auto ref = talk(3.0, 6);
  auto mic = heard(ref, 40, 0.5f);
  DelayEstimator e;
  auto feed = [&](const std::vector<float>& m, const std::vector<float>& r) {
    for (size_t at = 0; at + 160 <= m.size(); at += 160) e.Feed(m.data() + at, r.data() + at, 160);
  };
  feed(mic, ref);
  ASSERT_TRUE(e.Estimate());
  EXPECT_NEAR(e.Estimate()->delayMs, 40, 3.0);
  const std::vector<float> silence(2 * kRate, 0.0f);
  feed(silence, silence);
  ASSERT_TRUE(e.Estimate());
  EXPECT_NEAR(e.Estimate()->delayMs, 40, 3.0);
  // The room changes (a call moved to other speakers): 120 ms from now on.
  const auto ref2 = talk(3.0, 7);
  feed(heard(ref2, 120, 0.5f), ref2);
  ASSERT_TRUE(e.Estimate());
  EXPECT_NEAR(e.Estimate()->delayMs, 120, 3.0);
}

double db(const std::vector<float>& a, const std::vector<float>& b, size_t from, size_t to) {
  double ea = 1e-12, eb = 1e-12;
  for (size_t i = from; i < to; i++) {
    ea += double(a[i]) * a[i];
    eb += double(b[i]) * b[i];
  }
  return 10 * std::log10(ea / eb);
}

// Of `out` with `clean` over from..to, at the lag that fits best: the canceller delays the
// microphone by a few milliseconds.
double correlation(const std::vector<float>& out, const std::vector<float>& clean, size_t from,
                   size_t to) {
  double best = -1;
  for (size_t lag = 0; lag < 320; lag++) {
    double xy = 0, xx = 1e-12, yy = 1e-12;
    for (size_t i = from; i < to && i + lag < out.size(); i++) {
      xy += double(out[i + lag]) * clean[i];
      xx += double(out[i + lag]) * out[i + lag];
      yy += double(clean[i]) * clean[i];
    }
    best = std::max(best, xy / std::sqrt(xx * yy));
  }
  return best;
}

// Runs both streams through the canceller in the capture's 100-ms periods.
std::vector<float> cancel(EchoCanceller& c, const std::vector<float>& mic,
                          const std::vector<float>& ref) {
  std::vector<float> out;
  for (size_t at = 0; at < mic.size(); at += 1600) {
    const size_t n = std::min<size_t>(1600, mic.size() - at);
    c.PushMicrophone(mic.data() + at, n, out);
    c.PushReference(ref.data() + at, n);
  }
  c.Flush(out);
  return out;
}

TEST(EchoCanceller, RemovesTheSpeakersAndKeepsTheUser) {
  const auto ref = talk(8.0, 11);
  std::vector<float> user(ref.size(), 0.0f);
  const auto words = talk(2.0, 12);
  std::copy(words.begin(), words.end(), user.begin() + 5 * kRate);  // over the speakers
  const auto mic = heard(ref, 60, 0.5f, user);
  EchoCanceller c(true);
  const auto out = cancel(c, mic, ref);
  ASSERT_EQ(out.size(), mic.size());
  // Where only the speakers sound, once settled: most of the echo is gone.
  const auto echoOnly = heard(ref, 60, 0.5f, {}, 0);
  EXPECT_GT(db(echoOnly, out, 2 * kRate, 5 * kRate), 20);
  // Where both talk, the user's words are what is left.
  EXPECT_GT(correlation(out, user, 5 * kRate, 7 * kRate), 0.8);
  EchoStatus s = c.Status();
  EXPECT_TRUE(s.cancelling);
  ASSERT_TRUE(s.delayMs);
  EXPECT_NEAR(*s.delayMs, 60, 3.0);
  ASSERT_TRUE(s.removedDb);
  EXPECT_GT(*s.removedDb, 10);
}

// The speakers as loud in the microphone as the user (a 0 dB leak, with a room's later path):
// once the canceller has learnt the room, the user talking over the speakers comes through
// whole. WebRTC's canceller alone takes much of the user along with the echo there.
TEST(EchoCanceller, KeepsTheUserWholeOverSpeakersAsLoudAsTheUser) {
  const auto ref = talk(12.0, 31);
  std::vector<float> user(ref.size(), 0.0f), room(ref.size(), 0.0f);
  const auto words = talk(3.0, 32);
  std::copy(words.begin(), words.end(), user.begin() + 8 * kRate);
  const auto later = heard(ref, 70, 0.3f, {}, 0);
  for (size_t i = 0; i < user.size(); i++) room[i] = user[i] + later[i];
  const auto mic = heard(ref, 40, 1.0f, room);
  struct Case {
    EchoTuning::Library library;
    double minCorrelation, maxCorrelation;
  };
  for (const Case& c : {Case{EchoTuning::Library::Both, 0.9, 1.0}, Case{EchoTuning::Library::WebRtc, 0.0, 0.9}}) {
    EchoTuning tuning;
    tuning.library = c.library;
    EchoCanceller canceller(true, kRate, tuning);
    const auto out = cancel(canceller, mic, ref);
    ASSERT_EQ(out.size(), mic.size());
    const double kept = correlation(out, user, 8 * kRate, 11 * kRate);
    EXPECT_GE(kept, c.minCorrelation) << static_cast<int>(c.library);
    EXPECT_LT(kept, c.maxCorrelation) << static_cast<int>(c.library);
    // Where the speakers sound alone, once settled, the echo is gone all the same.
    EXPECT_GT(db(mic, out, 5 * kRate, 8 * kRate), 25) << static_cast<int>(c.library);
  }
}

// Two sound cards' clocks differ by some 100 ppm: the echo's delay creeps by a tenth of a
// millisecond per second. Following each step of the estimate would make the filter converge
// anew every time, and the echo would come through in bursts.
TEST(EchoCanceller, ADriftingDelayLetsNoBurstOfEchoThrough) {
  const auto ref = talk(20.0, 21);
  std::vector<float> mic(ref.size());
  Noise n{5};
  for (size_t i = 0; i < mic.size(); i++) {
    const double d = (60 + 0.1 * (double(i) / kRate)) * kRate / 1000;  // in samples
    const double p = double(i) - d;
    const auto k = static_cast<long>(std::floor(p));
    const double f = p - double(k);
    const float a = k >= 0 ? ref[static_cast<size_t>(k)] : 0;
    const float b = k + 1 >= 0 ? ref[static_cast<size_t>(k + 1)] : 0;
    mic[i] = 0.5f * static_cast<float>(a * (1 - f) + b * f) + 0.0005f * n.next();
  }
  EchoCanceller c(true);
  const auto out = cancel(c, mic, ref);
  double worst = 1e9;
  for (size_t from = 3 * kRate; from + kRate / 2 <= mic.size(); from += kRate / 2) {
    worst = std::min(worst, db(mic, out, from, from + kRate / 2));
  }
  EXPECT_GT(worst, 20);
}

TEST(EchoCanceller, OffPassesTheMicrophoneUnchangedAndNoticesTheRepeat) {
  const auto ref = talk(4.0, 13);
  const auto mic = heard(ref, 40, 0.7f);
  EchoCanceller c(false);
  const auto out = cancel(c, mic, ref);
  EXPECT_EQ(out, mic);
  EchoStatus s = c.Status();
  EXPECT_FALSE(s.cancelling);
  EXPECT_FALSE(s.removedDb);
  EXPECT_TRUE(s.microphoneRepeatsSpeakers);
  // A microphone with only its own talker repeats nothing.
  EchoCanceller quietRoom(false);
  cancel(quietRoom, talk(4.0, 14), ref);
  EXPECT_FALSE(quietRoom.Status().microphoneRepeatsSpeakers);
}

TEST(EchoCanceller, AMissingReferenceDoesNotHoldTheMicrophoneBack) {
  EchoCanceller c(true);
  const auto mic = talk(2.0, 15);
  std::vector<float> out;
  for (size_t at = 0; at < mic.size(); at += 1600) c.PushMicrophone(mic.data() + at, 1600, out);
  // At most half a second waits for a reference that does not come.
  EXPECT_GE(out.size(), mic.size() - kRate / 2 - 160);
  c.Flush(out);
  EXPECT_EQ(out.size(), mic.size());
}

TEST(EchoMode, Parses) {
  bool known = false;
  EXPECT_EQ(ParseEchoMode("", &known), EchoMode::Auto);
  EXPECT_TRUE(known);
  EXPECT_EQ(ParseEchoMode(" AUTO ", &known), EchoMode::Auto);
  EXPECT_EQ(ParseEchoMode("on", &known), EchoMode::On);
  EXPECT_EQ(ParseEchoMode("Off", &known), EchoMode::Off);
  EXPECT_EQ(ParseEchoMode("false", &known), EchoMode::Off);
  EXPECT_TRUE(known);
  EXPECT_EQ(ParseEchoMode("loud", &known), EchoMode::Auto);
  EXPECT_FALSE(known);
}

TEST(EchoGuard, WordsAreLowerCasedWithoutPunctuation) {
  EXPECT_EQ(EchoWords("Tell me, about a TIME you don't... Привет, МИР! Ёлка"),
            (std::vector<std::string>{"tell", "me", "about", "a", "time", "you", "don't",
                                      "привет", "мир", "ёлка"}));
  EXPECT_TRUE(EchoWords(" ... !? ").empty());
}

TEST(EchoGuard, DropsWhatRepeatsTheSpeakersAtTheSameTime) {
  const TimedText sys{"How would you design a rate limiter for a public web service?", 0, 6};
  struct Case {
    const char* mic;
    double from, to;
    bool echo;
  };
  const Case cases[] = {
      {"How would you design a rate limiter for a public web service?", 0, 6, true},
      // A transcriber's partial hearing of the same words, in another case.
      {"design a RATE limiter", 2, 4, true},
      // 4 of 5 words shared: exactly 80 %.
      {"design a rate limiter please", 1, 5, true},
      // 3 of 5: the user's own sentence that happens to share words.
      {"I would use a token bucket", 1, 5, false},
      {"a rate limiter with tokens then", 1, 5, false},
      // The same words, but not while the speakers said them.
      {"design a rate limiter", 7, 9, false},
      // Touching in time counts as overlapping.
      {"design a rate limiter", 6, 8, true},
      {"", 0, 6, false},
      {"Как бы вы спроектировали", 0, 6, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsEcho({c.mic, c.from, c.to}, sys), c.echo) << c.mic << " @" << c.from;
  }
  const TimedText ru{"Как бы вы спроектировали ограничитель запросов?", 0, 5};
  EXPECT_TRUE(IsEcho({"как бы вы СПРОЕКТИРОВАЛИ", 1, 2}, ru));
  EXPECT_TRUE(IsEchoOfAny({"design a rate limiter", 2, 3}, {ru, sys}));
  EXPECT_FALSE(IsEchoOfAny({"design a rate limiter", 2, 3}, {ru}));
}

}  // namespace
}  // namespace audio
