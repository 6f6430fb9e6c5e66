#include "context/context.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "protocol/message.h"

namespace context {
namespace {

class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::InitializeWith(config::Config{});
    protocol::SetBroadcastSink([this](protocol::Message m) {
      std::lock_guard lock(mu_);
      sent_.push_back(std::move(m));
    });
  }
  void TearDown() override { protocol::SetBroadcastSink(nullptr); }

  std::vector<protocol::Message> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

  std::mutex mu_;
  std::vector<protocol::Message> sent_;
};

// Role and text of each message, for compact expectations.
std::vector<std::pair<std::string, std::string>> roles(const std::vector<ChatMessage>& ms) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& m : ms) out.emplace_back(m.Role, m.Content);
  return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST_F(ContextTest, TextMessagesReplayTheTabHistory) {
  config::State& st = config::GetState();
  st.AddToHistoryForTab(2, "q1", "a1");
  st.AddToHistoryForTab(2, "q2", "a2");
  st.AddToHistoryForTab(2, "q3", "a3");
  st.AddToHistoryForTab(5, "other", "tab");

  struct Case {
    int64_t tab;
    std::string prompt;
    Pairs want;
    size_t last = SIZE_MAX;
  } cases[] = {
      {7, "", {{"user", "new"}}},  // no prompt, no context for the tab
      {1, "sys", {{"system", "sys"}, {"user", "new"}}},
      {2,
       "sys",
       {{"system", "sys"},
        {"user", "q1"},
        {"assistant", "a1"},
        {"user", "q2"},
        {"assistant", "a2"},
        {"user", "q3"},
        {"assistant", "a3"},
        {"user", "new"}}},
      {5, "", {{"user", "other"}, {"assistant", "tab"}, {"user", "new"}}},
      // Only the most recent exchanges, oldest first; a bound above the history is no bound.
      {2, "sys", {{"system", "sys"}, {"user", "q2"}, {"assistant", "a2"}, {"user", "q3"},
                  {"assistant", "a3"}, {"user", "new"}}, 2},
      {2, "", {{"user", "new"}}, 0},
      {5, "", {{"user", "other"}, {"assistant", "tab"}, {"user", "new"}}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tab);
    SCOPED_TRACE(c.last);
    EXPECT_EQ(roles(PrepareMessagesForAPIWithTab(c.tab, c.prompt, "new", c.last)), c.want);
  }
}

TEST_F(ContextTest, CurrentTabFormsResolveTheTabAtCallTime) {
  config::State& st = config::GetState();
  st.AddToHistoryForTab(3, "q", "a");
  st.SetCurrentTabId(3);
  EXPECT_EQ(roles(PrepareMessagesForAPI("", "x")),
            (Pairs{{"user", "q"}, {"assistant", "a"}, {"user", "x"}}));
  EXPECT_EQ(PrepareImageMessagesForAPI("", "QUJD", "screen").size(), 3u);
  st.SetCurrentTabId(4);
  EXPECT_EQ(roles(PrepareMessagesForAPI("", "x")), (Pairs{{"user", "x"}}));

  AddToHistory("u", "v");
  EXPECT_EQ(st.GetHistoryForTab(4).size(), 1u);
  EXPECT_EQ(st.GetHistoryForTab(3).size(), 1u);
}

// The composer sees the question (none for a screenshot) and the tab's history, and is not asked
// for a question that carries no system prompt.
TEST_F(ContextTest, TheComposerMakesTheSystemMessage) {
  config::GetState().AddToHistoryForTab(7, "earlier", "answer");
  std::vector<std::string> seen;
  SetSystemPromptComposer([&](std::string_view prompt, std::string_view question,
                              const std::vector<config::HistoryEntry>& history) {
    seen.push_back(std::string(question) + "|" + std::to_string(history.size()));
    return "composed " + std::string(prompt);
  });
  EXPECT_EQ(PrepareMessagesForAPIWithTab(7, "P", "why?")[0].Content, "composed P");
  EXPECT_EQ(PrepareImageMessagesForAPIWithTab(7, "P", "AAAA", "screen")[0].Content, "composed P");
  EXPECT_EQ(PrepareMessagesForAPIWithTab(7, "", "q").size(), 3u);
  SetSystemPromptComposer(nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"why?|1", "|1"}));
}

TEST_F(ContextTest, WireFormOfTextAndImageMessages) {
  config::GetState().AddToHistoryForTab(1, "[screenshot: screen]", "it is code");
  auto ms = PrepareImageMessagesForAPIWithTab(1, "sys", "QUJD", "screen");
  nlohmann::ordered_json wire = nlohmann::ordered_json::array();
  for (const auto& m : ms) wire.push_back(m.ToJson());
  EXPECT_EQ(wire.dump(),
            R"([{"role":"system","content":"sys"},)"
            R"({"role":"user","content":"[screenshot: screen]"},)"
            R"({"role":"assistant","content":"it is code"},)"
            R"({"role":"user","content":[)"
            R"({"type":"text","text":"Проанализируй этот скриншот (screen):"},)"
            R"({"type":"image_url","image_url":{"url":"data:image/jpeg;base64,QUJD"}}]}])");
}

TEST_F(ContextTest, EmptyTextsStayStringsOnTheWire) {
  ChatMessage m{"assistant", "", {}};
  EXPECT_EQ(m.ToJson().dump(), R"({"role":"assistant","content":""})");
}

TEST_F(ContextTest, RecordingBroadcastsDialogCountAndUtf8Size) {
  AddToHistoryForTab(6, std::string(10, 'a'), std::string(20, 'b'));
  AddToHistoryForTab(6, "привет", "ok");  // 12 + 2 bytes

  auto msgs = sent();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].Type, "context_update");
  EXPECT_EQ(msgs[0].TabId, 6);
  EXPECT_EQ(msgs[0].Metadata.dump(), R"({"dialog_count":1,"char_count":30})");
  EXPECT_EQ(msgs[1].Metadata.dump(), R"({"dialog_count":2,"char_count":44})");

  auto history = config::GetState().GetHistoryForTab(6);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[1].User, "привет");
  EXPECT_EQ(history[1].Assistant, "ok");
}

TEST_F(ContextTest, ConcurrentAnswersBroadcastTheirCountsInTheOrderTheHistoryGrew) {
  // Two answers that end together (the two-device voice question) both record and broadcast;
  // the page keeps the last count it got, so that one must be the true one.
  constexpr int kThreads = 8, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) AddToHistoryForTab(3, "q" + std::to_string(t), "a");
    });
  }
  for (auto& t : threads) t.join();
  auto msgs = sent();
  ASSERT_EQ(msgs.size(), static_cast<std::size_t>(kThreads * kEach));
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    ASSERT_EQ(msgs[i].Metadata["dialog_count"], static_cast<int64_t>(i + 1)) << "message " << i;
  }
}

}  // namespace
}  // namespace context
