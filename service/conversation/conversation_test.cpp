#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "conversation/cutter.h"
#include "conversation/rules.h"

namespace conversation {
namespace {

TEST(RulesTest, DecidesOnQuestionsBackchannelsAndRepeats) {
  struct Case {
    const char* utterance;
    const char* lastAnswered;
    bool answer;
  };
  const Case cases[] = {
      {"Что такое хеш-таблица?", "", true},
      {"Расскажите, как устроен сборщик мусора в Java", "", true},
      {"объясните разницу между процессом и потоком", "", true},
      {"How does a hash map handle collisions", "", true},
      {"Can you explain the CAP theorem", "", true},
      {"Tell me about yourself.", "", true},
      {"А почему?", "", true},
      // Too short without a question mark: an opening alone is not a question.
      {"Расскажите подробнее", "", false},
      {"What about it", "", false},
      // Statements and backchannels.
      {"Хорошо, давайте дальше я сам.", "", false},
      {"Мы используем Kubernetes в продакшене.", "", false},
      {"Ага.", "", false},
      {"Угу, понятно", "", false},
      {"OK, great.", "", false},
      {"Mm-hm.", "", false},
      {"Да?", "", false},
      {"", "", false},
      // The question answered last, asked again.
      {"Что такое хеш-таблица?", "что такое хеш таблица", false},
      {"Что такое бинарное дерево?", "Что такое хеш-таблица?", true},
  };
  for (const Case& c : cases) {
    Decision d = Decide(c.utterance, c.utterance, c.lastAnswered);
    EXPECT_EQ(d.answer, c.answer) << c.utterance << " (" << d.reason << ")";
    EXPECT_FALSE(d.reason.empty()) << c.utterance;
  }
}

TEST(RulesTest, TheJudgesVerdictIsReadFromItsJson) {
  auto v = ParseVerdict("```json\n{\"question\": true, \"complete\": false}\n```");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->question);
  EXPECT_FALSE(v->complete);
  for (const char* bad : {"", "да", "{\"question\": \"yes\"}", "{broken", "} {"}) {
    EXPECT_FALSE(ParseVerdict(bad)) << bad;
  }
}

TEST(RulesTest, WordsAreLowerCasedInBothAlphabets) {
  EXPECT_EQ(Words("Ёлка, HASH-map! 42"),
            (std::vector<std::string>{"елка", "hash", "map", "42"}));
}

// Tone bursts (speech stand-ins) between stretches of quiet, at 16 kHz.
std::vector<float> signal(const std::vector<std::pair<double, bool>>& parts) {
  std::vector<float> out;
  for (const auto& [seconds, loud] : parts) {
    const size_t n = static_cast<size_t>(seconds * 16000);
    for (size_t i = 0; i < n; i++) {
      out.push_back(loud ? 0.3f * static_cast<float>(std::sin(i * 0.2)) : 0.0005f);
    }
  }
  return out;
}

struct Recorded {
  std::vector<size_t> starts;  // samples fed when speech was announced, minus its age
  std::vector<size_t> lengths;
  int dropped = 0;
};

Recorded cut(const std::vector<float>& audio, bool flush = false) {
  Recorded r;
  size_t fed = 0;
  Cutter c({[&](size_t ago) { r.starts.push_back(fed - ago); },
            [&] { r.dropped++; },
            [&](std::vector<float> u) { r.lengths.push_back(u.size()); }});
  for (size_t at = 0; at < audio.size(); at += 1600) {
    size_t n = std::min<size_t>(1600, audio.size() - at);
    fed += n;
    c.Feed(audio.data() + at, n);
    EXPECT_LE(c.Held(), 16000u * 31) << "no more than an utterance is held";
  }
  if (flush) c.Flush();
  return r;
}

TEST(CutterTest, UtterancesEndAfterAPauseWithTheirPreRollAndNoSilence) {
  // 5 s of quiet, 1.5 s of speech, 2 s of quiet, 1 s of speech, 3 s of quiet.
  Recorded r = cut(signal({{5, false}, {1.5, true}, {2, false}, {1, true}, {3, false}}));
  ASSERT_EQ(r.lengths.size(), 2u);
  ASSERT_EQ(r.starts.size(), 2u);
  EXPECT_NEAR(static_cast<double>(r.starts[0]) / 16000, 5.0, 0.05);
  EXPECT_NEAR(static_cast<double>(r.starts[1]) / 16000, 8.5, 0.05);
  // Pre-roll (0.3 s) + speech + half of the 0.6 s pause that ended it.
  EXPECT_NEAR(static_cast<double>(r.lengths[0]) / 16000, 0.3 + 1.5 + 0.3, 0.06);
  EXPECT_NEAR(static_cast<double>(r.lengths[1]) / 16000, 0.3 + 1.0 + 0.3, 0.06);
  EXPECT_EQ(r.dropped, 0);
}

TEST(CutterTest, AClickIsNoUtteranceAndAMonologueIsCutByThirtySeconds) {
  Recorded click = cut(signal({{2, false}, {0.04, true}, {40, false}}));
  EXPECT_TRUE(click.lengths.empty());
  EXPECT_EQ(click.dropped, 1);

  // 45 s of speech with a short dip every 2 s and no real pause.
  std::vector<std::pair<double, bool>> parts;
  for (int i = 0; i < 22; i++) {
    parts.push_back({1.9, true});
    parts.push_back({0.1, false});
  }
  Recorded mono = cut(signal(parts), true);
  ASSERT_GE(mono.lengths.size(), 2u);
  for (size_t len : mono.lengths) EXPECT_LE(len, 16000u * 31);
  size_t total = 0;
  for (size_t len : mono.lengths) total += len;
  EXPECT_GE(total, static_cast<size_t>(44 * 16000)) << "every word is in an utterance";
}

TEST(CutterTest, FlushHandsOnTheUtteranceBeingSpoken) {
  Recorded r = cut(signal({{1, false}, {2, true}}), true);
  ASSERT_EQ(r.lengths.size(), 1u);
  EXPECT_NEAR(static_cast<double>(r.lengths[0]) / 16000, 2.3, 0.06);
}

}  // namespace
}  // namespace conversation
