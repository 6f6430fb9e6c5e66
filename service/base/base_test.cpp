#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/channel.h"
#include "base/error.h"
#include "base/log.h"
#include "base/options.h"
#include "base/signal.h"
#include "base/text.h"
#include "base/utf8.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ErrorTest, WrapChainsMessagesAndKeepsIdentity) {
  Error sentinel = Error::New("generation stopped by user");
  Error wrapped = Error::Wrap("outer", Error::Wrap("middle", sentinel));
  EXPECT_EQ(wrapped.message(), "outer: middle: generation stopped by user");
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_FALSE(wrapped.Is(Error::New("generation stopped by user")));
  EXPECT_FALSE(Error());
  EXPECT_EQ(Error().message(), "");
}

TEST(NeutraliseControlsTest, ControlsBecomeVisibleEverythingElseStays) {
  using namespace std::string_literals;
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text", "plain text"},
      {"line\nand\ttab", "line\nand\ttab"},
      {"\x1b]0;pwned\x07title", "␛]0;pwned␇title"},  // retitles a terminal
      {"\x1b[2J\x1b[31mred", "␛[2J␛[31mred"},        // clears and recolours it
      {"cut\0here"s, "cut␀here"},                    // a NUL ends a C string
      {"over\rwrite", "over␍write"},
      {"del\x7f", "del␡"},
      {"c1 csi \xc2\x9b" "31m", "c1 csi \xEF\xBF\xBD" "31m"},
      {"\xc2\x80\xc2\x9f\xc2\xa0", "\xEF\xBF\xBD\xEF\xBF\xBD\xc2\xa0"},  // NBSP stays
      {"╔═╗ 🎤 🏗️ ✅ Ответ", "╔═╗ 🎤 🏗️ ✅ Ответ"},
      {"\x01\x1f", "␁␟"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NeutraliseControls(c.in), c.out) << c.in;
}

TEST(Utf8Test, BrokenBytesReadAsReplacementAndNeverSwallowWhatFollows) {
  // Each input decoded character by character and written back.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Ёлка ok", "Ёлка ok"},
      {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},      // four bytes
      {"\xD0" "A", "\xEF\xBF\xBD" "A"},               // a lead byte whose sequence is interrupted
      {"\xD0", "\xEF\xBF\xBD"},                        // cut short at the end
      {"\xE2\x82" "b", "\xEF\xBF\xBD\xEF\xBF\xBD" "b"},  // cut short before a letter
      {"\x80" "x", "\xEF\xBF\xBD" "x"},                 // a stray continuation byte
      {"\xC9" "t", "\xEF\xBF\xBD" "t"},                 // a lone Latin-1 byte is no letter
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},         // overlong "/"
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
      {"\xFF\xD1\x8F", "\xEF\xBF\xBD\xD1\x8F"},
  };
  for (const Case& c : cases) {
    std::string out;
    for (size_t i = 0; i < c.in.size();) AppendChar(out, NextChar(c.in, i));
    EXPECT_EQ(out, c.out) << c.in;
  }
  EXPECT_EQ(LowerChar(U'Ё'), U'ё');
  EXPECT_EQ(LowerChar(U'Я'), U'я');
  EXPECT_EQ(LowerChar(U'É'), U'é');
  EXPECT_EQ(LowerChar(U'×'), U'×');
}

TEST(FormatDurationTest, MatchesGoForms) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\u00b5s"},
      {500ms, "500ms"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {3600s, "1h0m0s"},
      {-2200ms, "-2.2s"},
      {std::chrono::nanoseconds(1'000'000'001), "1.000000001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(TrimSpaceTest, StripsUnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace(" \t word \r\n"), "word");
  EXPECT_EQ(TrimSpace("\u00a0\u3000слово\u2003"), "слово");
  EXPECT_EQ(TrimSpace(" \t "), "");
  EXPECT_EQ(TrimSpace("a b"), "a b");
}

TEST(RFC3339Test, DropsTrailingZerosInUTC) {
  setenv("TZ", "UTC", 1);
  tzset();
  TimePoint t = TimePoint(std::chrono::seconds(1'700'000'000)) + 120ms;
  EXPECT_EQ(FormatRFC3339Nano(t), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(FormatRFC3339Nano(TimePoint(std::chrono::seconds(1'700'000'000))),
            "2023-11-14T22:13:20Z");
  setenv("TZ", "Europe/Moscow", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339Nano(t), "2023-11-15T01:13:20.12+03:00");
  unsetenv("TZ");
  tzset();
}

TEST(ChannelTest, SenderWaitsWhileFullAndCloseDrains) {
  Channel<int> ch(2);
  ASSERT_TRUE(ch.Send(1));
  ASSERT_TRUE(ch.Send(2));
  EXPECT_FALSE(ch.TrySend(3));
  std::atomic<bool> sent{false};
  std::thread producer([&] {
    ch.Send(3);
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent);
  EXPECT_EQ(ch.Receive(), 1);
  producer.join();
  EXPECT_TRUE(sent);
  ch.Close();
  EXPECT_FALSE(ch.Send(4));
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_EQ(ch.Receive(), 3);
  EXPECT_EQ(ch.Receive(), std::nullopt);
}

TEST(OneSlotSignalTest, HoldsOnePendingRaise) {
  OneSlotSignal s;
  EXPECT_FALSE(s.TryTake());
  s.Raise();
  s.Raise();
  EXPECT_TRUE(s.pending());
  EXPECT_TRUE(s.TryTake());
  EXPECT_FALSE(s.TryTake());
  s.Drain();  // empty: returns at once
  s.Raise();
  s.Drain();
  EXPECT_FALSE(s.pending());
}

TEST(ParseOptionsTest, KnownFormsParseAndEveryMistakeIsNamed) {
  const std::vector<OptionSpec> specs = {{"--help", "-h"}, {"--trigger", "", true}};
  struct Case {
    std::vector<std::string> args;
    std::string options;  // "name=value;" per option
    std::string error;
  } cases[] = {
      {{}, "", ""},
      {{"-h"}, "--help=;", ""},
      {{"--trigger", "voice"}, "--trigger=voice;", ""},
      {{"--trigger=stop", "--help"}, "--trigger=stop;--help=;", ""},
      {{"--trigger=a=b"}, "--trigger=a=b;", ""},
      {{"--bogus"}, "", "unknown option '--bogus'"},
      {{"--bogus=1"}, "", "unknown option '--bogus'"},
      {{"-x"}, "", "unknown option '-x'"},
      {{"-hx"}, "", "unknown option '-hx'"},
      {{"voice"}, "", "unexpected argument 'voice'"},
      {{"-"}, "", "unexpected argument '-'"},
      {{"--trigger"}, "", "option '--trigger' needs a value"},
      {{"--trigger="}, "--trigger=;", ""},  // an empty value is the program's to judge
      {{"--trigger", ""}, "--trigger=;", ""},
      {{"--help=yes"}, "", "option '--help' takes no value"},
      {{"--help", "--nope"}, "", "unknown option '--nope'"},
  };
  for (const auto& c : cases) {
    ParsedArgs parsed = ParseOptions(c.args, specs);
    std::string got;
    if (parsed.Error.empty()) {
      for (const auto& o : parsed.Options) got += o.Name + "=" + o.Value + ";";
    }
    EXPECT_EQ(parsed.Error, c.error) << testing::PrintToString(c.args);
    EXPECT_EQ(got, c.options) << testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace base
