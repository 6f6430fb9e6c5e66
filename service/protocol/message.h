#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"

// The records that travel over the page's WebSocket, and the broadcasts through which every
// module reaches all pages. The gateway installs itself as the broadcast sink when it starts;
// until then (or when it is disabled) broadcasts do nothing.
namespace protocol {

using Json = nlohmann::ordered_json;

// Service -> page. Keys on the wire, in order: type, content (omitted when empty), timestamp,
// metadata (omitted when absent), tab_id (omitted when 0).
struct Message {
  std::string Type;
  std::string Content;
  std::optional<base::TimePoint> Timestamp;  // nullopt: the zero time, used by direct replies
  Json Metadata;                             // null: absent
  int64_t TabId = 0;

  std::string ToJson() const;
};

// Page -> service. Missing keys read as empty / 0; unknown keys are ignored; a key of the
// wrong JSON type makes the whole message invalid.
struct ClientMessage {
  std::string Type;
  std::string Hotkey;
  std::string Content;
  int64_t DeviceIndex = 0;
  int64_t TabId = 0;
  int64_t SessionId = 0;  // "sessionId": the saved-history commands
  Json Values;            // "values": an object of settings (settings commands); null when absent
};
base::Result<ClientMessage> ParseClientMessage(std::string_view text);

// Metadata records; empty strings are left out of StreamMetadata.
Json StreamMetadata(std::string_view questionType, std::string_view question,
                    std::string_view source, std::string_view hotkey);
Json ContextMetadata(int64_t dialogCount, int64_t charCount);
Json SeparateTranscriptionMetadata(std::string_view microphoneText,
                                   std::string_view systemAudioText);

// A message stamped with the current time / with the zero time (direct replies).
Message NewBroadcast(std::string type, std::string content = {});
Message NewDirectReply(std::string type, std::string content = {});

// The sink receives every broadcast, in call order per thread, and may block while a page
// catches up. The batch sink, when there is one, receives the messages of a BroadcastBatch
// together; without it they go to the sink one by one. An empty function removes a sink.
using BroadcastSink = std::function<void(Message)>;
using BroadcastBatchSink = std::function<void(std::vector<Message>)>;
void SetBroadcastSink(BroadcastSink sink, BroadcastBatchSink batch = {});
bool HasBroadcastSink();
// Queues a ready-made message to all pages (no-op without a sink).
void Broadcast(Message msg);

// While one lives on a thread, that thread's broadcasts are held and handed on together when it
// is flushed or ends, so that each page gets them in one write instead of one per message.
// Meant for messages that are ready at the same moment, such as the pieces one network read
// brought: flush before waiting for anything, or the held ones wait too.
class BroadcastBatch {
 public:
  BroadcastBatch();
  ~BroadcastBatch();
  BroadcastBatch(const BroadcastBatch&) = delete;
  BroadcastBatch& operator=(const BroadcastBatch&) = delete;
  void Flush();

 private:
  friend void Broadcast(Message msg);
  std::vector<Message> held_;
  BroadcastBatch* outer_;
};

// What the last stream_start made on this thread announced, and when: the answer that follows
// runs on the same thread, so whoever records it learns what the page was shown of its question.
struct AnnouncedQuestion {
  std::string QuestionType;
  std::string Question;
  std::string Source;
  std::string Hotkey;
  base::TimePoint At;
};
std::optional<AnnouncedQuestion> LastAnnouncedOnThisThread();

void BroadcastStreamStartWithHotkey(std::string_view questionType, std::string_view question,
                                    std::string_view hotkey);
void BroadcastStreamStartWithSourceAndHotkey(std::string_view source, std::string_view question,
                                             std::string_view hotkey);
void BroadcastStreamChunk(std::string_view piece);
void BroadcastStreamChunkWithSource(std::string_view source, std::string_view piece);
void BroadcastStreamComplete(std::string_view answer);
void BroadcastStreamCompleteWithSource(std::string_view source, std::string_view answer);
void BroadcastSeparateTranscription(std::string_view microphoneText,
                                    std::string_view systemAudioText);
void BroadcastContextUpdateForTab(int64_t tab, int64_t dialogCount, int64_t charCount);
void BroadcastNewTab();
void BroadcastGenerationStopped();
void BroadcastRecordingStart();
void BroadcastRecordingStop();
// An "error" message with the text as content.
void BroadcastError(std::string_view text);

}  // namespace protocol
