#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace context {

// One part of a message with mixed content: a text ("text") or an image given by URL
// ("image_url"), as the chat-completions API takes them.
struct ContentPart {
  std::string Type;
  std::string Text;      // for "text"
  std::string ImageURL;  // for "image_url"

  static ContentPart MakeText(std::string text);
  static ContentPart MakeImageURL(std::string url);
};

// A chat message: a role ("system", "user", "assistant") and either a plain text or, when
// Parts is not empty, a list of content parts (Content is then ignored).
struct ChatMessage {
  std::string Role;
  std::string Content;
  std::vector<ContentPart> Parts;

  // The wire form: {"role", "content"} with content a string, or an array of part objects.
  nlohmann::ordered_json ToJson() const;
};

}  // namespace context
