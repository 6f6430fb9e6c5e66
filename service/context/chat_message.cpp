#include "context/chat_message.h"

namespace context {

ContentPart ContentPart::MakeText(std::string text) {
  return ContentPart{"text", std::move(text), {}};
}

ContentPart ContentPart::MakeImageURL(std::string url) {
  return ContentPart{"image_url", {}, std::move(url)};
}

nlohmann::ordered_json ChatMessage::ToJson() const {
  nlohmann::ordered_json j;
  j["role"] = Role;
  if (Parts.empty()) {
    j["content"] = Content;
    return j;
  }
  nlohmann::ordered_json parts = nlohmann::ordered_json::array();
  for (const ContentPart& p : Parts) {
    nlohmann::ordered_json part;
    part["type"] = p.Type;
    if (p.Type == "image_url") {
      // No "detail": the API then picks its own default level.
      part["image_url"] = {{"url", p.ImageURL}};
    } else {
      part["text"] = p.Text;
    }
    parts.push_back(std::move(part));
  }
  j["content"] = std::move(parts);
  return j;
}

}  // namespace context
