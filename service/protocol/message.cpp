#include "protocol/message.h"
#include "protocol/announce.h"

#include <memory>
#include <mutex>

#include "base/log.h"
#include "config/config.h"

namespace protocol {
namespace {

struct Sinks {
  BroadcastSink one;
  BroadcastBatchSink batch;
};

std::mutex g_sink_mu;
std::shared_ptr<const Sinks> g_sink;
thread_local BroadcastBatch* t_batch = nullptr;

std::shared_ptr<const Sinks> currentSink() {
  std::lock_guard lock(g_sink_mu);
  return g_sink;
}

}  // namespace

std::string Message::ToJson() const {
  Json j;
  j["type"] = Type;
  if (!Content.empty()) j["content"] = Content;
  j["timestamp"] =
      Timestamp ? base::FormatRFC3339Nano(*Timestamp) : std::string(base::kZeroTimeRFC3339);
  if (!Metadata.is_null()) j["metadata"] = Metadata;
  if (TabId != 0) j["tab_id"] = TabId;
  // Answer text comes from outside; bytes that are not UTF-8 become U+FFFD instead of
  // failing the whole message.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

base::Result<ClientMessage> ParseClientMessage(std::string_view text) {
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return base::Error::New("invalid JSON");
  if (!j.is_object()) return base::Error::New("message is not a JSON object");
  ClientMessage m;
  auto str = [&](const char* key, std::string* out) -> base::Error {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return base::Error::New(base::Sprintf("field %s is not a string", key));
    *out = it->get<std::string>();
    return {};
  };
  auto integer = [&](const char* key, int64_t* out) -> base::Error {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (it->is_number_integer()) {
      if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
        return base::Error::New(base::Sprintf("field %s is out of range", key));
      *out = it->get<int64_t>();
      return {};
    }
    return base::Error::New(base::Sprintf("field %s is not an integer", key));
  };
  for (auto err : {str("type", &m.Type), str("hotkey", &m.Hotkey), str("content", &m.Content),
                   integer("deviceIndex", &m.DeviceIndex), integer("tabId", &m.TabId),
                   integer("sessionId", &m.SessionId)}) {
    if (err) return err;
  }
  if (auto it = j.find("values"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return base::Error::New("field values is not an object");
    m.Values = *it;
  }
  return m;
}

Json StreamMetadata(std::string_view questionType, std::string_view question,
                    std::string_view source, std::string_view hotkey) {
  Json j = Json::object();
  if (!questionType.empty()) j["question_type"] = questionType;
  if (!question.empty()) j["question"] = question;
  if (!source.empty()) j["source"] = source;
  if (!hotkey.empty()) j["hotkey"] = hotkey;
  return j;
}

Json ContextMetadata(int64_t dialogCount, int64_t charCount) {
  Json j = Json::object();
  j["dialog_count"] = dialogCount;
  j["char_count"] = charCount;
  return j;
}

Json SeparateTranscriptionMetadata(std::string_view microphoneText,
                                   std::string_view systemAudioText) {
  Json j = Json::object();
  j["microphone_text"] = microphoneText;
  j["system_audio_text"] = systemAudioText;
  return j;
}

Message NewBroadcast(std::string type, std::string content) {
  Message m;
  m.Type = std::move(type);
  m.Content = std::move(content);
  m.Timestamp = base::Clock::now();
  return m;
}

Message NewDirectReply(std::string type, std::string content) {
  Message m;
  m.Type = std::move(type);
  m.Content = std::move(content);
  return m;
}

void SetBroadcastSink(BroadcastSink sink, BroadcastBatchSink batch) {
  std::lock_guard lock(g_sink_mu);
  g_sink = sink ? std::make_shared<const Sinks>(Sinks{std::move(sink), std::move(batch)}) : nullptr;
}

bool HasBroadcastSink() { return currentSink() != nullptr; }

void Broadcast(Message msg) {
  auto sink = currentSink();
  if (!sink) return;
  if (t_batch != nullptr) {
    t_batch->held_.push_back(std::move(msg));
    return;
  }
  sink->one(std::move(msg));
}

BroadcastBatch::BroadcastBatch() : outer_(t_batch) { t_batch = this; }

BroadcastBatch::~BroadcastBatch() {
  Flush();
  t_batch = outer_;
}

void BroadcastBatch::Flush() {
  if (held_.empty()) return;
  std::vector<Message> held = std::move(held_);
  held_.clear();
  auto sink = currentSink();
  if (!sink) return;
  if (held.size() > 1 && sink->batch) return sink->batch(std::move(held));
  for (Message& m : held) sink->one(std::move(m));
}

namespace {
thread_local std::optional<AnnouncedQuestion> announced;
void announce(std::string_view type, std::string_view question, std::string_view source,
              std::string_view hotkey) {
  announced = AnnouncedQuestion{std::string(type), std::string(question), std::string(source),
                                std::string(hotkey), std::chrono::system_clock::now()};
}
}  // namespace

std::optional<AnnouncedQuestion> LastAnnouncedOnThisThread() { return announced; }

void AnnounceQuestionOnThisThread(std::string_view questionType, std::string_view question,
                                  std::string_view source, std::string_view hotkey) {
  announce(questionType, question, source, hotkey);
}

void BroadcastStreamStartWithHotkey(std::string_view questionType, std::string_view question,
                                    std::string_view hotkey) {
  announce(questionType, question, {}, hotkey);
  if (!HasBroadcastSink()) return;
  Message m = NewBroadcast("stream_start");
  m.Metadata = StreamMetadata(questionType, question, {}, hotkey);
  Broadcast(std::move(m));
}

void BroadcastStreamStartWithSourceAndHotkey(std::string_view source, std::string_view question,
                                             std::string_view hotkey) {
  announce("voice", question, source, hotkey);
  if (!HasBroadcastSink()) return;
  Message m = NewBroadcast("stream_start");
  m.Metadata = StreamMetadata("voice", question, source, hotkey);
  Broadcast(std::move(m));
}

void BroadcastStreamChunk(std::string_view piece) {
  if (!HasBroadcastSink()) return;
  Message m = NewBroadcast("stream_chunk", std::string(piece));
  m.Metadata = StreamMetadata(config::GetState().GetCurrentQuestionType(), {}, {}, {});
  Broadcast(std::move(m));
}

void BroadcastStreamChunkWithSource(std::string_view source, std::string_view piece) {
  if (!HasBroadcastSink()) return;
  Message m = NewBroadcast("stream_chunk", std::string(piece));
  m.Metadata = StreamMetadata({}, {}, source, {});
  Broadcast(std::move(m));
}

void BroadcastStreamComplete(std::string_view answer) {
  if (!HasBroadcastSink()) return;
  Message m = NewBroadcast("stream_complete", std::string(answer));
  m.Metadata = StreamMetadata(config::GetState().GetCurrentQuestionType(), {}, {}, {});
  Broadcast(std::move(m));
  config::GetState().SetCurrentQuestionType("");
}

void BroadcastStreamCompleteWithSource(std::string_view source, std::string_view answer) {
  if (!HasBroadcastSink()) return;
  Message m = NewBroadcast("stream_complete", std::string(answer));
  m.Metadata = StreamMetadata({}, {}, source, {});
  Broadcast(std::move(m));
}

void BroadcastSeparateTranscription(std::string_view microphoneText,
                                    std::string_view systemAudioText) {
  if (!HasBroadcastSink()) return;
  Message m = NewBroadcast("separate_transcription");
  m.Metadata = SeparateTranscriptionMetadata(microphoneText, systemAudioText);
  Broadcast(std::move(m));
}

void BroadcastContextUpdateForTab(int64_t tab, int64_t dialogCount, int64_t charCount) {
  if (!HasBroadcastSink()) {
    base::LogLine("WebSocket: Cannot broadcast context update - hub is nil");
    return;
  }
  base::Logf("WebSocket: Broadcasting context update for tab %lld - dialogs: %lld, chars: %lld",
             static_cast<long long>(tab), static_cast<long long>(dialogCount),
             static_cast<long long>(charCount));
  Message m = NewBroadcast("context_update");
  m.Metadata = ContextMetadata(dialogCount, charCount);
  m.TabId = tab;
  Broadcast(std::move(m));
}

void BroadcastNewTab() {
  if (!HasBroadcastSink()) {
    base::LogLine("WebSocket: Cannot broadcast new tab - hub is nil");
    return;
  }
  base::LogLine("WebSocket: Broadcasting new tab creation");
  Broadcast(NewBroadcast("new_tab"));
}

void BroadcastGenerationStopped() { Broadcast(NewBroadcast("generation_stopped")); }
void BroadcastRecordingStart() { Broadcast(NewBroadcast("recording_start")); }
void BroadcastRecordingStop() { Broadcast(NewBroadcast("recording_stop")); }
void BroadcastError(std::string_view text) { Broadcast(NewBroadcast("error", std::string(text))); }

}  // namespace protocol
