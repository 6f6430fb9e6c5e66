#include "ai/check.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "ai/http.h"
#include "base/text.h"

namespace ai {
namespace {

constexpr std::size_t kMaxBody = 8 << 20;

ConnectionCheck result(std::string kind, std::string message) {
  ConnectionCheck c;
  c.Kind = std::move(kind);
  c.Message = std::move(message);
  return c;
}

// The host[:port] of a URL, for messages.
std::string hostOf(std::string_view url) {
  std::size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  std::string_view rest = url.substr(start);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return std::string(rest);
}

ConnectionCheck transportFailure(CURLcode rc, const std::string& detail, bool proxied,
                                 const std::string& host, const std::string& proxyHost) {
  if (proxied) {
    switch (rc) {
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_CONNECT:
      case CURLE_PROXY:
      case CURLE_RECV_ERROR:
      case CURLE_SEND_ERROR:
      case CURLE_GOT_NOTHING:
        return result("proxy", base::Sprintf("Прокси: через SOCKS5 %s соединиться с %s не удалось "
                                             "(%s). Проверьте адрес, порт и пароль прокси.",
                                             proxyHost.c_str(), host.c_str(), detail.c_str()));
      default:
        break;
    }
  }
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return result("network", base::Sprintf("Нет сети или неверный адрес: имя %s не найдено (%s).",
                                              host.c_str(), detail.c_str()));
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
      return result("network", base::Sprintf("Нет связи с %s: %s. Проверьте сеть и адрес API.",
                                              host.c_str(), detail.c_str()));
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return result("url", base::Sprintf("Неверный URL API: %s.", detail.c_str()));
    default:
      return result("network", base::Sprintf("Соединение с %s не удалось: %s.", host.c_str(),
                                              detail.c_str()));
  }
}

// The "error.message" of an API error body, when there is one.
std::string apiMessage(const std::string& body) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_object() && j.contains("error") && j["error"].is_object() &&
      j["error"].contains("message") && j["error"]["message"].is_string()) {
    return j["error"]["message"].get<std::string>();
  }
  return {};
}

}  // namespace

ConnectionCheck CheckConnection(const ClientSettings& s, const std::string& model,
                                std::chrono::milliseconds deadline) {
  if (s.APIKey.empty() || s.APIKey == "your-api-key") {
    return result("no_key", kNeedKeySentence);
  }
  HttpClient http;
  std::string proxyHost;
  const bool proxied = s.ProxyEnabled && !s.ProxyURL.empty();
  if (proxied) {
    base::Result<HttpClient> p = createProxyHTTPClient(s.ProxyURL);
    if (!p.ok()) {
      return result("proxy", "Прокси: не удалось настроить SOCKS5 (" + p.error().message() + ").");
    }
    http = std::move(p.value());
    proxyHost = hostOf(s.ProxyURL);
  }
  const std::string baseURL = s.BaseURL.empty() ? std::string(kDefaultBaseURL) : s.BaseURL;
  Client client(s.APIKey, baseURL, std::move(http));
  internal::Request req(client, "/models");
  std::string body;
  curl_easy_setopt(req.handle(), CURLOPT_HTTPGET, 1L);
  req.LimitTime(deadline);
  CURLcode rc = req.Perform(body, kMaxBody);
  const std::string host = hostOf(baseURL);
  if (rc != CURLE_OK) {
    std::string detail(internal::WithoutURLLabel(req.TransportError("Get", rc).message()));
    return transportFailure(rc, detail, proxied, host, proxyHost);
  }
  long status = 0;
  curl_easy_getinfo(req.handle(), CURLINFO_RESPONSE_CODE, &status);
  const std::string said = apiMessage(body);
  const std::string tail = said.empty() ? "" : " Сервер: «" + said + "».";
  if (status == 401 || status == 403) {
    return result("key", base::Sprintf("Ключ отклонён (HTTP %ld): проверьте API ключ.%s", status,
                                       tail.c_str()));
  }
  if (status == 404 || status == 405) {
    return result("url", base::Sprintf("По адресу %s нет API (HTTP %ld на /models): проверьте "
                                       "базовый URL — обычно он оканчивается версией, например /v1.",
                                       baseURL.c_str(), status));
  }
  if (internal::IsFailureStatus(status)) {
    return result("other", base::Sprintf("Сервер ответил ошибкой HTTP %ld.%s", status,
                                         tail.c_str()));
  }
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) {
    return result("url", base::Sprintf("По адресу %s отвечает не OpenAI-совместимый API (ответ "
                                       "не JSON): проверьте базовый URL.",
                                       baseURL.c_str()));
  }
  ConnectionCheck c = result("ok", "");
  if (j.is_object() && j.contains("data") && j["data"].is_array()) {
    c.Listed = true;
    for (const auto& m : j["data"]) {
      if (m.is_object() && m.contains("id") && m["id"].is_string()) {
        c.Models.push_back(m["id"].get<std::string>());
      }
    }
    std::sort(c.Models.begin(), c.Models.end());
  }
  const bool found = std::find(c.Models.begin(), c.Models.end(), model) != c.Models.end();
  if (model.empty()) {
    c.Message = "Соединение работает, ключ принят. Выберите модель.";
  } else if (c.Listed && !c.Models.empty() && !found) {
    c.Kind = "model";
    c.Message = base::Sprintf("Ключ принят, но модели «%s» у этого API нет: выберите одну из "
                              "списка (%zu).",
                              model.c_str(), c.Models.size());
  } else if (c.Listed && found) {
    c.Message = base::Sprintf("Соединение работает: ключ принят, модель «%s» доступна.",
                              model.c_str());
  } else {
    c.Message = base::Sprintf("Соединение работает, ключ принят; список моделей API не "
                              "отдаёт, поэтому «%s» не проверена.",
                              model.c_str());
  }
  return c;
}

}  // namespace ai
