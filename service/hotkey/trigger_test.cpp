#include "hotkey/trigger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hotkey::internal {
namespace {

using State = LineReader::State;

// The bytes alone decide: a line at the limit is taken and one byte more is refused, wherever
// the reads split them.
TEST(TriggerLineReader, OutcomeDependsOnTheBytesNotOnTheReads) {
  const std::string atLimit = std::string(kMaxRequest, 'a') + "\n";
  const std::string overLimit = std::string(kMaxRequest + 1, 'a') + "\nvoice\n";
  struct Case {
    std::string bytes;
    State want;
    std::string line;
  } cases[] = {
      {"voice\n", State::kLine, "voice"},
      {"sql\nstop\n", State::kLine, "sql"},
      {"\n", State::kLine, ""},
      {"voice", State::kMore, ""},
      {atLimit, State::kLine, std::string(kMaxRequest, 'a')},
      {overLimit, State::kTooLong, ""},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1}, size_t{7}, size_t{64}, c.bytes.size()}) {
      LineReader r(kMaxRequest);
      State got = State::kMore;
      for (size_t at = 0; at < c.bytes.size(); at += piece) got = r.Add(c.bytes.substr(at, piece));
      EXPECT_EQ(got, c.want) << c.bytes.size() << " bytes in pieces of " << piece;
      if (got == State::kLine) EXPECT_EQ(r.Line(), c.line);
    }
  }
  EXPECT_TRUE(KnownHotkeyName("voice"));
  for (const char* bad : {"Voice", "voice\r", " voice", "", "screenshot"}) {
    EXPECT_FALSE(KnownHotkeyName(bad)) << bad;
  }
}

}  // namespace
}  // namespace hotkey::internal
