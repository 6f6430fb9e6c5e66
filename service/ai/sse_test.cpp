#include "ai/sse.h"

#include <gtest/gtest.h>

#include <vector>

namespace ai {
namespace {

std::vector<std::string> drain(LineSplitter& s) {
  std::vector<std::string> out;
  while (auto line = s.Next()) out.push_back(*line);
  return out;
}

// Every way of cutting the input in two must give the same lines: a CRLF or a line split
// across two network reads is still one line end / one line.
TEST(LineSplitterTest, LineEndsAcrossEverySplitPoint) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
    std::size_t partial;
  } cases[] = {
      {"a\nb\n", {"a", "b"}, 0}, {"a\r\nb\r\n", {"a", "b"}, 0},
      {"a\rb\r", {"a", "b"}, 0}, {"a\r\rb\n", {"a", "", "b"}, 0},
      {"a\n\nb", {"a", ""}, 1},  // the last line has no end yet
      {"\r\n\r\n", {"", ""}, 0}, {"data: x\r\n\r\ndata: y", {"data: x", ""}, 7},
  };
  for (const Case& c : cases) {
    for (std::size_t cut = 0; cut <= c.input.size(); cut++) {
      SCOPED_TRACE(testing::Message() << c.input << " cut at " << cut);
      LineSplitter s;
      s.Feed(c.input.substr(0, cut));
      std::vector<std::string> got = drain(s);
      s.Feed(c.input.substr(cut));
      for (auto& l : drain(s)) got.push_back(l);
      EXPECT_EQ(got, c.lines);
      EXPECT_EQ(s.PartialSize(), c.partial);
    }
  }
}

TEST(LineSplitterTest, LongStreamKeepsBufferSmall) {
  LineSplitter s;
  for (int i = 0; i < 100000; i++) {
    s.Feed("data: {}\n");
    ASSERT_EQ(s.Next(), "data: {}");
  }
  EXPECT_EQ(s.PartialSize(), 0u);
}

TEST(SseTest, DataPayload) {
  struct Case {
    std::string line;
    std::optional<std::string> payload;
  } cases[] = {
      {"data: {}", "{}"},
      {"data:{}", "{}"},
      {"data:  [DONE] ", "[DONE]"},
      {"  data: x", "x"},
      {"data:", ""},
      {": keep-alive", std::nullopt},
      {"event: message", std::nullopt},
      {"", std::nullopt},
      {"Data: x", std::nullopt},
      {"dat", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = DataPayload(c.line);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.payload)
        << c.line;
  }
}

TEST(SseTest, ParseChunk) {
  struct Case {
    std::string payload;
    bool ok;
    bool hasChoice;
    std::string text;  // content, or the error's text
  } cases[] = {
      {R"({"choices":[{"delta":{"content":"hi"}}]})", true, true, "hi"},
      {R"({"choices":[{"delta":{"role":"assistant","content":""}}]})", true, true, ""},
      {R"({"choices":[{"delta":{"content":null},"finish_reason":"stop"}]})", true, true, ""},
      {R"({"choices":[]})", true, false, ""},
      {R"({"id":"x"})", true, false, ""},
      {R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]})", true, true, "a"},
      {R"({"error":{"message":"overloaded","type":"server_error"}})", false, false, "overloaded"},
      {R"({"error":{"message":["a","b"]}})", false, false, "a, b"},
      {R"({"error":"plain"})", false, false, "plain"},
      {R"([1,2])", false, false, "stream chunk is not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    auto got = ParseChunk(c.payload);
    ASSERT_EQ(got.ok(), c.ok) << got.error().message();
    if (c.ok) {
      EXPECT_EQ(got->HasChoice, c.hasChoice);
      EXPECT_EQ(got->Content, c.text);
    } else {
      EXPECT_EQ(got.error().message(), c.text);
    }
  }
  EXPECT_FALSE(ParseChunk("{not json").ok());
}

}  // namespace
}  // namespace ai
