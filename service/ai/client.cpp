#include "ai/client.h"

#include <mutex>

#include "ai/http.h"
#include "base/text.h"
#include "config/config.h"
#include "console/console.h"

namespace ai {
namespace {

std::mutex g_mu;
std::shared_ptr<const Client> g_client;
Limits g_limits;

// Whatever the body of a model list is worth: only that it is JSON is checked.
constexpr std::size_t kMaxModelListBytes = 8 << 20;

size_t appendBody(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  if (body->size() + size * n > kMaxModelListBytes) return 0;  // ends the transfer
  body->append(data, size * n);
  return size * n;
}

// RAII for libcurl's URL parser.
struct URLHandle {
  CURLU* h = curl_url();
  ~URLHandle() { curl_url_cleanup(h); }
  // The decoded part, or nullopt when the URL has none.
  std::optional<std::string> Get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string value(out);
    curl_free(out);
    return value;
  }
};

}  // namespace

const Limits& CurrentLimits() { return g_limits; }
void SetLimitsForTesting(const Limits& limits) { g_limits = limits; }

std::string MaskURLPassword(std::string_view url) {
  std::size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "****";
  out.append(url.substr(start + at));
  return out;
}

base::Result<HttpClient> createProxyHTTPClient(const std::string& proxyURL) {
  internal::EnsureCurlGlobal();
  URLHandle u;
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, proxyURL.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return base::Error::Wrap("неверный формат URL прокси", base::Error::New(curl_url_strerror(rc)));
  }
  std::optional<std::string> host = u.Get(CURLUPART_HOST);
  if (!host || host->empty()) {
    return base::Error::Wrap("не удалось создать SOCKS5 dialer",
                             base::Error::New("proxy URL has no host"));
  }
  HttpClient::Socks5 proxy;
  proxy.Address = "socks5h://" + *host;
  if (auto port = u.Get(CURLUPART_PORT)) proxy.Address += ":" + *port;
  if (auto user = u.Get(CURLUPART_USER, CURLU_URLDECODE)) {
    proxy.HasUser = true;
    proxy.User = *user;
    proxy.Password = u.Get(CURLUPART_PASSWORD, CURLU_URLDECODE).value_or("");
  }
  HttpClient client;
  client.Proxy = std::move(proxy);
  client.Timeout = g_limits.ProxyRequestTimeout;
  return client;
}

Client::Client(std::string apiKey, std::string baseURL, HttpClient http)
    : apiKey_(std::move(apiKey)), baseURL_(std::move(baseURL)), http_(std::move(http)) {}

std::string Client::URLFor(std::string_view path) const {
  return internal::JoinURL(baseURL_, path);
}

base::Error Client::ListModels(std::chrono::milliseconds deadline) const {
  internal::Request req(*this, "/models");
  std::string body;
  curl_easy_setopt(req.handle(), CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(req.handle(), CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(req.handle(), CURLOPT_WRITEDATA, &body);
  req.LimitTime(deadline);
  req.ApplyHeaders();
  CURLcode rc = curl_easy_perform(req.handle());
  if (rc != CURLE_OK) return req.TransportError("Get", rc);
  long status = 0;
  curl_easy_getinfo(req.handle(), CURLINFO_RESPONSE_CODE, &status);
  if (internal::IsFailureStatus(status)) return req.StatusError("Get", status, body);
  if (auto syntax = internal::JSONSyntaxError(body)) {
    if (status >= 300) {
      // A redirect with a Location has been followed; this one had nowhere to go.
      return req.Failed("Get", base::Error::New(base::Sprintf(
                                   "redirect status %ld without a Location header: %s", status,
                                   syntax->c_str())));
    }
    return req.Failed("Get", base::Error::New(*syntax));
  }
  return {};
}

base::Error Initialize() {
  const config::Config& cfg = config::Get();
  if (cfg.APIKey.empty() || cfg.APIKey == "your-api-key") {
    return base::Error::New("❌ ОШИБКА: API ключ не настроен");
  }
  std::string baseURL(kDefaultBaseURL);
  if (!cfg.OpenAIBaseURL.empty()) {
    baseURL = cfg.OpenAIBaseURL;
    console::CleanPrintf("🔗 Используется альтернативный API endpoint: %s",
                         MaskURLPassword(baseURL).c_str());
  }
  HttpClient http;
  if (cfg.Socks5ProxyEnabled && !cfg.Socks5ProxyURL.empty()) {
    base::Result<HttpClient> proxied = createProxyHTTPClient(cfg.Socks5ProxyURL);
    if (!proxied.ok()) {
      return base::Error::Wrap("❌ ОШИБКА: Не удалось настроить SOCKS5 прокси", proxied.error());
    }
    http = std::move(proxied.value());
    console::CleanPrintf("🔒 Используется SOCKS5 прокси: %s",
                         MaskURLPassword(cfg.Socks5ProxyURL).c_str());
  }
  auto client = std::make_shared<const Client>(cfg.APIKey, baseURL, std::move(http));
  {
    std::lock_guard lock(g_mu);
    g_client = client;
  }
  const char* endpoint = cfg.OpenAIBaseURL.empty() ? "OpenAI API" : "альтернативный API";
  if (base::Error err = client->ListModels(g_limits.ModelsDeadline)) {
    return base::Error::Wrap(base::Sprintf("❌ ОШИБКА: Не удалось подключиться к %s", endpoint),
                             err);
  }
  console::CleanPrintf("✅ %s успешно инициализирован", endpoint);
  return {};
}

std::shared_ptr<const Client> GetClient() {
  {
    std::lock_guard lock(g_mu);
    if (g_client) return g_client;
  }
  if (base::Error err = Initialize()) {
    console::CleanPrintf("Ошибка инициализации клиента: %s", err.message().c_str());
    return nullptr;
  }
  std::lock_guard lock(g_mu);
  return g_client;
}

void ResetClientForTesting() {
  std::lock_guard lock(g_mu);
  g_client.reset();
}

}  // namespace ai
