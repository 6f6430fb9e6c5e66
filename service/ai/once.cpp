#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <sstream>

#include "ai/client.h"
#include "ai/http.h"
#include "ai/once.h"

namespace ai {
namespace {

// The first choice's text of a whole answer, or of a stream's pieces when the server streams
// anyway.
base::Result<std::string> firstChoiceText(const std::string& body) {
  try {
    if (body.rfind("data:", 0) == 0) {
      std::string text;
      std::istringstream lines(body);
      for (std::string line; std::getline(lines, line);) {
        if (line.rfind("data:", 0) != 0) continue;
        std::string data = line.substr(5);
        if (data.find("[DONE]") != std::string::npos) break;
        auto chunk = nlohmann::json::parse(data);
        const auto& choices = chunk.at("choices");
        if (choices.empty()) continue;
        auto delta = choices[0].find("delta");
        if (delta != choices[0].end() && delta->contains("content") && (*delta)["content"].is_string()) {
          text += (*delta)["content"].get<std::string>();
        }
      }
      return text;
    }
    auto parsed = nlohmann::json::parse(body);
    return parsed.at("choices").at(0).at("message").at("content").get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    return base::Error::New(std::string("the answer could not be read: ") + e.what());
  }
}

}  // namespace

base::Result<std::string> CompleteOnce(const std::string& model,
                                       const std::vector<context::ChatMessage>& messages,
                                       std::chrono::milliseconds deadline) {
  std::shared_ptr<const Client> client = GetClient();
  if (!client) return base::Error::New("клиент не инициализирован");
  nlohmann::ordered_json request;
  request["model"] = model;
  request["messages"] = nlohmann::ordered_json::array();
  for (const context::ChatMessage& m : messages) request["messages"].push_back(m.ToJson());
  request["stream"] = false;
  const std::string payload =
      request.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);

  internal::Request req(*client, "/chat/completions");
  std::string body;
  curl_easy_setopt(req.handle(), CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(req.handle(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  req.AddHeader("Content-Type: application/json");
  req.LimitTime(deadline);
  CURLcode rc = req.Perform(body, std::numeric_limits<size_t>::max());
  if (rc != CURLE_OK) return req.TransportError("Post", rc);
  long status = 0;
  curl_easy_getinfo(req.handle(), CURLINFO_RESPONSE_CODE, &status);
  if (internal::IsFailureStatus(status)) return req.StatusError("Post", status, body);
  return firstChoiceText(body);
}

}  // namespace ai
