#include "ai/sse.h"

#include <nlohmann/json.hpp>

namespace ai {
namespace {

using Json = nlohmann::json;

std::string_view trimASCIISpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::string> messageOfErrorValue(const Json& error) {
  if (error.is_string()) return error.get<std::string>();
  if (!error.is_object()) return std::nullopt;
  auto it = error.find("message");
  if (it != error.end()) {
    if (it->is_string()) return it->get<std::string>();
    if (it->is_array()) {
      std::string joined;
      for (const Json& part : *it) {
        if (!part.is_string()) continue;
        if (!joined.empty()) joined += ", ";
        joined += part.get<std::string>();
      }
      return joined;
    }
  }
  return error.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

void LineSplitter::Feed(std::string_view bytes) {
  // Drop what was handed out before growing, so a long stream keeps a small buffer.
  if (pos_ > 0 && pos_ >= buffer_.size() / 2) {
    buffer_.erase(0, pos_);
    scan_ -= pos_;
    pos_ = 0;
  }
  buffer_.append(bytes);
}

std::optional<std::string> LineSplitter::Next() {
  if (skipLF_ && pos_ < buffer_.size()) {
    if (buffer_[pos_] == '\n') pos_++;
    skipLF_ = false;
    if (scan_ < pos_) scan_ = pos_;
  }
  std::size_t end = buffer_.find_first_of("\r\n", scan_);
  if (end == std::string::npos) {
    scan_ = buffer_.size();
    return std::nullopt;
  }
  std::string line = buffer_.substr(pos_, end - pos_);
  if (buffer_[end] == '\r') {
    if (end + 1 < buffer_.size()) {
      pos_ = buffer_[end + 1] == '\n' ? end + 2 : end + 1;
    } else {
      pos_ = end + 1;
      skipLF_ = true;  // the LF, if any, is still on its way
    }
  } else {
    pos_ = end + 1;
  }
  scan_ = pos_;
  return line;
}

std::optional<std::string_view> DataPayload(std::string_view line) {
  line = trimASCIISpace(line);
  constexpr std::string_view kPrefix = "data:";
  if (line.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  return trimASCIISpace(line.substr(kPrefix.size()));
}

base::Result<ChatChunk> ParseChunk(std::string_view payload) {
  Json j;
  try {
    j = Json::parse(payload);
  } catch (const Json::exception& e) {
    return base::Error::New(e.what());
  }
  if (!j.is_object()) return base::Error::New("stream chunk is not a JSON object");
  if (auto it = j.find("error"); it != j.end() && !it->is_null()) {
    return base::Error::New(messageOfErrorValue(*it).value_or("unknown error"));
  }
  ChatChunk chunk;
  auto choices = j.find("choices");
  if (choices == j.end() || !choices->is_array() || choices->empty()) return chunk;
  chunk.HasChoice = true;
  const Json& first = choices->front();
  if (!first.is_object()) return chunk;
  if (auto delta = first.find("delta"); delta != first.end() && delta->is_object()) {
    if (auto c = delta->find("content"); c != delta->end() && c->is_string()) {
      chunk.Content = c->get<std::string>();
    }
  }
  if (auto fr = first.find("finish_reason"); fr != first.end() && fr->is_string()) {
    chunk.FinishReason = fr->get<std::string>();
  }
  return chunk;
}

std::optional<std::string> ErrorMessageOfBody(std::string_view body) {
  Json j = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto it = j.find("error");
  if (it == j.end() || it->is_null()) return std::nullopt;
  return messageOfErrorValue(*it);
}

}  // namespace ai
