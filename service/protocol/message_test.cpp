#include "protocol/message.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "config/config.h"

namespace protocol {
namespace {

TEST(MessageTest, KeysInOrderAndEmptyOnesLeftOut) {
  Message m = NewDirectReply("audio_device_set");
  EXPECT_EQ(m.ToJson(), R"({"type":"audio_device_set","timestamp":"0001-01-01T00:00:00Z"})");

  m = NewDirectReply("context_update");
  m.Metadata = ContextMetadata(2, 30);
  m.TabId = 3;
  EXPECT_EQ(m.ToJson(), R"({"type":"context_update","timestamp":"0001-01-01T00:00:00Z",)"
                        R"("metadata":{"dialog_count":2,"char_count":30},"tab_id":3})");

  m = NewDirectReply("stream_start", "x");
  m.Metadata = StreamMetadata("text", "q", "", "voice");
  EXPECT_EQ(m.ToJson(),
            R"({"type":"stream_start","content":"x","timestamp":"0001-01-01T00:00:00Z",)"
            R"("metadata":{"question_type":"text","question":"q","hotkey":"voice"}})");
}

TEST(MessageTest, InvalidUtf8IsReplacedNotFatal) {
  Message m = NewDirectReply("stream_chunk", std::string("a\xff"));
  EXPECT_NE(m.ToJson().find("a\xef\xbf\xbd"), std::string::npos);
}

TEST(ClientMessageTest, ParsesKnownKeysAndRejectsWrongTypes) {
  auto ok = ParseClientMessage(R"({"type":"text_input","tabId":4,"content":"hi","x":[1]})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->Type, "text_input");
  EXPECT_EQ(ok->TabId, 4);
  EXPECT_EQ(ok->Content, "hi");
  EXPECT_EQ(ok->DeviceIndex, 0);

  auto empty = ParseClientMessage(R"({})");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->Type, "");

  for (const char* bad : {R"({"type":"switch_tab","tabId":"3"})", R"({"type":5})",
                          R"({"deviceIndex":1.5})", R"([1,2])", "not json", ""}) {
    EXPECT_FALSE(ParseClientMessage(bad).ok()) << bad;
  }
}

TEST(BroadcastTest, ChunkCarriesCurrentTypeAndCompleteClearsIt) {
  config::InitializeWith(config::Config{});
  std::vector<Message> got;
  BroadcastStreamChunk("lost");  // no sink: nothing happens
  SetBroadcastSink([&](Message m) { got.push_back(std::move(m)); });
  config::GetState().SetCurrentQuestionType("text");
  BroadcastStreamChunk("a");
  BroadcastStreamComplete("a");
  BroadcastStreamChunk("b");
  SetBroadcastSink(nullptr);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Metadata.dump(), R"({"question_type":"text"})");
  EXPECT_EQ(got[1].Type, "stream_complete");
  EXPECT_EQ(got[2].Metadata.dump(), "{}");
  EXPECT_TRUE(got[0].Timestamp.has_value());
  EXPECT_EQ(config::GetState().GetCurrentQuestionType(), "");
}

TEST(BroadcastTest, ABatchHoldsItsThreadsBroadcastsUntilFlushedAndKeepsTheirOrder) {
  std::vector<std::string> single;
  std::vector<std::vector<std::string>> batches;
  auto contents = [](const std::vector<Message>& ms) {
    std::vector<std::string> out;
    for (const Message& m : ms) out.push_back(m.Content);
    return out;
  };
  SetBroadcastSink([&](Message m) { single.push_back(m.Content); },
                   [&](std::vector<Message> ms) { batches.push_back(contents(ms)); });
  {
    BroadcastBatch batch;
    BroadcastError("a");
    BroadcastError("b");
    std::thread([] { BroadcastError("other thread"); }).join();  // not held
    EXPECT_EQ(single, std::vector<std::string>{"other thread"});
    EXPECT_TRUE(batches.empty());
    batch.Flush();
    BroadcastError("c");  // one held message goes on its own
  }
  EXPECT_EQ(batches, (std::vector<std::vector<std::string>>{{"a", "b"}}));
  EXPECT_EQ(single, (std::vector<std::string>{"other thread", "c"}));

  // Without a batch sink, held messages go one by one, in order.
  single.clear();
  SetBroadcastSink([&](Message m) { single.push_back(m.Content); });
  {
    BroadcastBatch batch;
    BroadcastError("x");
    BroadcastError("y");
    EXPECT_TRUE(single.empty());
  }
  EXPECT_EQ(single, (std::vector<std::string>{"x", "y"}));
  SetBroadcastSink(nullptr);
}

}  // namespace
}  // namespace protocol
