#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "audio/level.h"
#include "audio/live_transcriber.h"
#include "audio/segmenter.h"

namespace audio {
namespace {

constexpr size_t kRate = 16000;

// A stand-in for speech: a tone whose loudness swings four times a second like syllables,
// never dropping to quiet inside a "word".
void speech(std::vector<float>& out, double seconds, float amp = 0.3f) {
  size_t n = static_cast<size_t>(seconds * kRate);
  for (size_t i = 0; i < n; i++) {
    double t = static_cast<double>(out.size()) / kRate;
    out.push_back(static_cast<float>(amp * (0.6 + 0.4 * std::sin(2 * M_PI * 4 * t)) *
                                     std::sin(2 * M_PI * 220 * t)));
  }
}
void quiet(std::vector<float>& out, double seconds, float amp = 0.0f) {
  size_t n = static_cast<size_t>(seconds * kRate);
  for (size_t i = 0; i < n; i++) out.push_back(i % 2 ? amp : -amp);
}

std::vector<size_t> cutsOf(const std::vector<float>& s) {
  Segmenter seg;
  std::vector<size_t> all;
  for (size_t at = 0; at < s.size(); at += 1600) {
    auto cuts = seg.Feed(s.data() + at, std::min<size_t>(1600, s.size() - at));
    all.insert(all.end(), cuts.begin(), cuts.end());
  }
  return all;
}

double sec(size_t samples) { return static_cast<double>(samples) / kRate; }

TEST(SegmenterTest, CutsOnlyInsidePausesAfterEnoughSpeech) {
  struct Case {
    const char* name;
    std::vector<std::pair<double, bool>> parts;  // seconds, speech?
    std::vector<std::pair<double, double>> cutWithin;  // each cut's allowed range, seconds
  };
  const Case cases[] = {
      {"pause after 3 s of speech", {{3, true}, {0.8, false}, {3, true}}, {{3.0, 3.8}}},
      {"speech too short before the pause", {{0.8, true}, {0.8, false}, {0.8, true}}, {}},
      {"short sentences are cut at their pauses", {{1.2, true}, {0.9, false}, {1.5, true}},
       {{1.2, 2.1}}},
      {"pause too short", {{3, true}, {0.3, false}, {3, true}}, {}},
      {"three sentences",
       {{2.5, true}, {0.7, false}, {4, true}, {1.0, false}, {2.2, true}, {0.6, false}},
       {{2.5, 3.2}, {7.2, 8.2}, {10.4, 11.0}}},
      {"leading silence is no speech", {{3, false}, {0.8, true}, {0.8, false}}, {}},
  };
  for (const Case& c : cases) {
    std::vector<float> s;
    for (auto [len, isSpeech] : c.parts) isSpeech ? speech(s, len) : quiet(s, len);
    std::vector<size_t> cuts = cutsOf(s);
    ASSERT_EQ(cuts.size(), c.cutWithin.size()) << c.name;
    for (size_t i = 0; i < cuts.size(); i++) {
      EXPECT_GE(sec(cuts[i]), c.cutWithin[i].first) << c.name << " cut " << i;
      EXPECT_LT(sec(cuts[i]), c.cutWithin[i].second) << c.name << " cut " << i;
    }
  }
}

TEST(SegmenterTest, WithoutAPauseCutsAtTheQuietestMoment) {
  // 20 s of talk without a pause; at 9 s a breath (0.15 s, much softer than speech but not
  // silent), at 12 s a shorter, louder dip.
  std::vector<float> s;
  speech(s, 9);
  quiet(s, 0.15, 0.005f);
  speech(s, 2.85);
  quiet(s, 0.06, 0.02f);
  speech(s, 8);
  std::vector<size_t> cuts = cutsOf(s);
  ASSERT_GE(cuts.size(), 1u);
  EXPECT_GE(sec(cuts[0]), 9.0);
  EXPECT_LT(sec(cuts[0]), 9.15);
}

TEST(SegmenterTest, BackgroundNoiseBelowTheSpeechCountsAsQuiet) {
  // A call with a hiss at -36 dBFS under speech at about -13 dBFS.
  std::vector<float> s;
  quiet(s, 0.5, 0.016f);
  speech(s, 3);
  quiet(s, 0.8, 0.016f);
  speech(s, 1);
  std::vector<size_t> cuts = cutsOf(s);
  ASSERT_EQ(cuts.size(), 1u);
  EXPECT_GE(sec(cuts[0]), 3.5);
  EXPECT_LT(sec(cuts[0]), 4.3);
}

TEST(LevelMeterTest, OneNoticeAfterThreeSilentSeconds) {
  struct Case {
    const char* name;
    float amp;
    bool silent;
  };
  const Case cases[] = {{"digital zeros", 0.0f, true},
                        {"-66 dBFS hiss", 0.0005f, true},
                        {"-50 dBFS room", 0.003f, false}};
  for (const Case& c : cases) {
    LevelMeter m;
    std::vector<float> block(1600);
    for (size_t i = 0; i < block.size(); i++) block[i] = i % 2 ? c.amp : -c.amp;
    int notices = 0;
    int firstAt = -1;
    for (int i = 0; i < 60; i++) {
      if (m.Feed(block.data(), block.size())) {
        notices++;
        if (firstAt < 0) firstAt = i + 1;
      }
    }
    EXPECT_EQ(notices, c.silent ? 1 : 0) << c.name;
    if (c.silent) {
      EXPECT_EQ(firstAt, 30) << c.name;  // 30 blocks of 100 ms
    }
  }
  // A sound in between starts the three seconds over.
  LevelMeter m;
  std::vector<float> zeros(1600, 0.0f), click(1600, 0.0f);
  click[5] = 0.5f;
  for (int i = 0; i < 29; i++) EXPECT_FALSE(m.Feed(zeros.data(), zeros.size()));
  EXPECT_FALSE(m.Feed(click.data(), click.size()));
  EXPECT_NEAR(m.PeakDb(), -6.02, 0.01);
  for (int i = 0; i < 29; i++) EXPECT_FALSE(m.Feed(zeros.data(), zeros.size()));
  EXPECT_TRUE(m.Feed(zeros.data(), zeros.size()));
}

TEST(JoinTest, SingleSpacesNoEmptyPieces) {
  EXPECT_EQ(JoinPieces({" Привет,", "", "  как дела? ", "\n"}), "Привет, как дела?");
  EXPECT_EQ(JoinPieces({}), "");
  std::string longText(700, 'a');
  longText += " слово ещё";
  std::string p = ContextPrompt(longText, 10);
  EXPECT_EQ(p, "ещё");  // starts at a word, never inside a letter
  EXPECT_EQ(ContextPrompt("коротко", 100), "коротко");
}

// Four sentences with pauses: pieces end at the pauses; the rest goes at the stop.
std::vector<float> fourSentences() {
  std::vector<float> s;
  for (int i = 0; i < 4; i++) {
    speech(s, 2.5);
    quiet(s, 0.8);
  }
  speech(s, 1.0);  // unfinished when the stop comes
  return s;
}

struct Upload {
  size_t samples;
  std::string prompt;
  bool ok;
  bool done;
};

// The uploads a transcriber made, and a script of answers by call order.
struct ScriptedApi {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Upload> log;
  std::vector<std::string> progress;
  std::function<base::Result<std::string>(int call)> answer;

  PieceUpload uploader() {
    return [this](const std::vector<float>& s, const std::string& prompt) {
      int call;
      {
        std::lock_guard lk(mu);
        call = static_cast<int>(log.size());
        log.push_back({s.size(), prompt, false, false});
        cv.notify_all();
      }
      base::Result<std::string> r = answer(call);
      std::lock_guard lk(mu);
      log[call].ok = r.ok();
      log[call].done = true;
      cv.notify_all();
      return r;
    };
  }
  TranscriptProgress onProgress() {
    return [this](const std::string& t) {
      std::lock_guard lk(mu);
      progress.push_back(t);
      cv.notify_all();
    };
  }
  // Until the transcript has been reported n times.
  void waitForProgress(size_t n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return progress.size() >= n; });
  }
  // Until the n-th upload has begun (and, with `answered`, has its answer).
  void waitForUpload(size_t n, bool answered) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return log.size() >= n && (!answered || log[n - 1].done); });
  }
};

// Feeds [from, to) chunk by chunk, as the capture thread does.
void feed(LiveTranscriber& t, const std::vector<float>& s, size_t from, size_t to) {
  to = std::min(to, s.size());
  for (size_t at = from; at < to; at += 1600) t.Feed(s.data() + at, std::min<size_t>(1600, to - at));
}
size_t at(double seconds) { return static_cast<size_t>(seconds * kRate) / 1600 * 1600; }

TEST(LiveTranscriberTest, PiecesInOrderAFailedOneGoesAgainWithTheNext) {
  ScriptedApi api;
  const char* texts[] = {"Раз.", "", "два три.", "четыре.", "пять?"};
  api.answer = [&](int call) -> base::Result<std::string> {
    if (call == 1) return base::Error::New("503 Service Unavailable");
    return std::string(texts[call]);
  };
  std::vector<float> all = fourSentences();
  {
    LiveTranscriber t(api.uploader(), api.onProgress());
    // Each pause's upload is answered, and its text taken into the transcript, before the next
    // sentence comes, so the script's order is the pieces' order and the rest's context at the
    // stop holds every text (an answer still being taken in would not be in it yet).
    const size_t reported[] = {1, 1, 2, 3};  // the second upload fails
    for (size_t i = 0; i < 4; i++) {
      feed(t, all, at(3.3 * static_cast<double>(i)), at(3.3 * static_cast<double>(i + 1)));
      api.waitForUpload(i + 1, true);
      api.waitForProgress(reported[i]);
    }
    feed(t, all, at(3.3 * 4), all.size());
    base::Result<std::string> text = t.Finish(all);
    ASSERT_TRUE(text.ok()) << text.error().message();
    EXPECT_EQ(text.value(), "Раз. два три. четыре. пять?");
    EXPECT_EQ(t.Uploads(), 5);
  }
  // Every sample went up in exactly one answered upload; the failed piece rode with the next.
  size_t answered = 0;
  for (const Upload& u : api.log) answered += u.ok ? u.samples : 0;
  EXPECT_EQ(answered, all.size());
  ASSERT_EQ(api.log.size(), 5u);
  EXPECT_FALSE(api.log[1].ok);
  EXPECT_GT(api.log[2].samples, api.log[1].samples);
  // Each upload carries the text before it as its context.
  EXPECT_EQ(api.log[0].prompt, "");
  EXPECT_EQ(api.log[1].prompt, "Раз.");
  EXPECT_EQ(api.log[2].prompt, "Раз.");
  EXPECT_EQ(api.log[3].prompt, "Раз. два три.");
  EXPECT_EQ(api.log[4].prompt, "Раз. два три. четыре.");
  EXPECT_EQ(api.progress,
            (std::vector<std::string>{"Раз.", "Раз. два три.", "Раз. два три. четыре."}));
}

TEST(LiveTranscriberTest, APieceFailingInFlightAtTheStopGoesAgainInItsPlace) {
  ScriptedApi api;
  std::mutex gate;
  std::condition_variable gateCv;
  bool release = false;
  api.answer = [&](int call) -> base::Result<std::string> {
    switch (call) {
      case 0: return std::string("один");
      case 1: {  // in flight at the stop, then fails
        std::unique_lock lk(gate);
        gateCv.wait(lk, [&] { return release; });
        return base::Error::New("timeout");
      }
      case 2: {  // the rest, sent beside it
        std::lock_guard lk(gate);
        release = true;
        gateCv.notify_all();
        return std::string("три");
      }
      default: return std::string("два");
    }
  };
  std::vector<float> all;
  speech(all, 2.5);
  quiet(all, 0.8);
  speech(all, 2.5);
  quiet(all, 0.8);
  speech(all, 1.5);
  LiveTranscriber t(api.uploader(), api.onProgress());
  feed(t, all, 0, at(3.3));
  api.waitForUpload(1, true);
  feed(t, all, at(3.3), all.size());
  api.waitForUpload(2, false);
  base::Result<std::string> text = t.Finish(all);
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(text.value(), "один два три");
  ASSERT_EQ(api.log.size(), 4u);
  EXPECT_EQ(api.log[3].samples, api.log[1].samples);
  EXPECT_EQ(api.log[0].samples + api.log[1].samples + api.log[2].samples, all.size());
}

TEST(LiveTranscriberTest, ShortRecordingIsOneUploadAndAudioAfterTheLastFeedIsKept) {
  ScriptedApi api;
  api.answer = [](int) -> base::Result<std::string> { return std::string(" вопрос "); };
  std::vector<float> all;
  speech(all, 1.8);
  LiveTranscriber t(api.uploader(), api.onProgress());
  feed(t, all, 0, all.size() - 3200);  // the last 200 ms arrive only after the stop
  base::Result<std::string> text = t.Finish(all);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(), "вопрос");
  ASSERT_EQ(api.log.size(), 1u);
  EXPECT_EQ(api.log[0].samples, all.size());
}

TEST(LiveTranscriberTest, AudioThatDoesNotContinueTheFedOneGoesUpWhole) {
  ScriptedApi api;
  api.answer = [](int) -> base::Result<std::string> { return std::string("целиком"); };
  std::vector<float> fed, other;
  speech(fed, 1.0);
  speech(other, 0.5, 0.1f);
  LiveTranscriber t(api.uploader(), api.onProgress());
  feed(t, fed, 0, fed.size());
  base::Result<std::string> text = t.Finish(other);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(), "целиком");
  ASSERT_EQ(api.log.size(), 1u);
  EXPECT_EQ(api.log[0].samples, other.size());
}

TEST(LiveTranscriberTest, AFailedRestIsAnError) {
  ScriptedApi api;
  api.answer = [](int) -> base::Result<std::string> { return base::Error::New("500"); };
  std::vector<float> all;
  speech(all, 1.0);
  LiveTranscriber t(api.uploader(), api.onProgress());
  feed(t, all, 0, all.size());
  base::Result<std::string> text = t.Finish(all);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message(), "500");
}

}  // namespace
}  // namespace audio
