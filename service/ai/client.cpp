#include "ai/client.h"

#include <mutex>

#include "ai/http.h"
#include "base/text.h"
#include "config/config.h"
#include "console/console.h"
#include "protocol/message.h"

namespace ai {
namespace {

std::mutex g_mu;  // guards the four below
std::shared_ptr<const Client> g_client;
ClientSettings g_builtFrom;
bool g_built = false;   // g_builtFrom holds the settings of the last build, failed or not
std::string g_problem;  // see CurrentProblem
Limits g_limits;

// Whatever the body of a model list is worth: only that it is JSON is checked.
constexpr std::size_t kMaxModelListBytes = 8 << 20;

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
  req.LimitTime(deadline);
  CURLcode rc = req.Perform(body, kMaxModelListBytes);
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

ClientSettings SettingsFromConfig() {
  const auto cfg = config::Get();
  return {cfg->APIKey, cfg->OpenAIBaseURL, cfg->Socks5ProxyEnabled, cfg->Socks5ProxyURL};
}

namespace {

bool keyMissing(const std::string& key) { return key.empty() || key == "your-api-key"; }

// The failed start-up test in the user's words; a refused key is named whatever the body says.
std::string startUpProblem(const base::Error& err) {
  std::string text = err.message();
  if (text.find("status code: 401") != std::string::npos ||
      text.find("status code: 403") != std::string::npos) {
    return "❌ Неверный API ключ. Проверьте настройки.";
  }
  return parseAPIError(err);
}

// Builds a client from `s` (caller holds g_mu), prints what it uses, and records the outcome.
base::Error buildLocked(const ClientSettings& s) {
  g_builtFrom = s;
  g_built = true;
  g_client.reset();
  g_problem.clear();
  if (keyMissing(s.APIKey)) {
    g_problem = kNeedKeySentence;
    return base::Error::New("❌ ОШИБКА: API ключ не настроен");
  }
  std::string baseURL(kDefaultBaseURL);
  if (!s.BaseURL.empty()) {
    baseURL = s.BaseURL;
    console::CleanPrintf("🔗 Используется альтернативный API endpoint: %s",
                         MaskURLPassword(baseURL).c_str());
  }
  HttpClient http;
  if (s.ProxyEnabled && !s.ProxyURL.empty()) {
    base::Result<HttpClient> proxied = createProxyHTTPClient(s.ProxyURL);
    if (!proxied.ok()) {
      base::Error err =
          base::Error::Wrap("❌ ОШИБКА: Не удалось настроить SOCKS5 прокси", proxied.error());
      g_problem = err.message();
      return err;
    }
    http = std::move(proxied.value());
    console::CleanPrintf("🔒 Используется SOCKS5 прокси: %s", MaskURLPassword(s.ProxyURL).c_str());
  }
  g_client = std::make_shared<const Client>(s.APIKey, baseURL, std::move(http));
  return {};
}

}  // namespace

base::Error Initialize() {
  const ClientSettings s = SettingsFromConfig();
  std::shared_ptr<const Client> client;
  {
    std::lock_guard lock(g_mu);
    if (base::Error err = buildLocked(s)) return err;
    client = g_client;
  }
  const char* endpoint = s.BaseURL.empty() ? "OpenAI API" : "альтернативный API";
  if (base::Error err = client->ListModels(g_limits.ModelsDeadline)) {
    base::Error wrapped =
        base::Error::Wrap(base::Sprintf("❌ ОШИБКА: Не удалось подключиться к %s", endpoint), err);
    std::lock_guard lock(g_mu);
    // Unless the settings changed meanwhile and a new client stands.
    if (g_client == client) g_problem = startUpProblem(err);
    return wrapped;
  }
  console::CleanPrintf("✅ %s успешно инициализирован", endpoint);
  return {};
}

std::shared_ptr<const Client> GetClient() {
  const ClientSettings s = SettingsFromConfig();
  std::lock_guard lock(g_mu);
  if (g_built && g_builtFrom == s) return g_client;
  bool first = !g_built;
  if (base::Error err = buildLocked(s)) {
    if (first) console::CleanPrintf("Ошибка инициализации клиента: %s", err.message().c_str());
    return nullptr;
  }
  if (!first) console::CleanPrint("🔄 Настройки API изменились: следующий запрос пойдёт с новыми");
  return g_client;
}

std::string CurrentProblem() {
  const ClientSettings s = SettingsFromConfig();
  std::lock_guard lock(g_mu);
  if (!g_built || !(g_builtFrom == s)) {
    // Not built for these settings yet: say only what is certain without a request.
    if (keyMissing(s.APIKey)) return kNeedKeySentence;
    return {};
  }
  return g_problem;
}

std::string ReportUnusableClient() {
  std::string why = CurrentProblem();
  if (why.empty()) why = "клиент не инициализирован";
  protocol::Broadcast(protocol::NewBroadcast("settings_needed", why));
  return why;
}

void NoteRequestSucceeded() {
  std::lock_guard lock(g_mu);
  g_problem.clear();
}

void ResetClientForTesting() {
  std::lock_guard lock(g_mu);
  g_client.reset();
  g_built = false;
  g_problem.clear();
}

}  // namespace ai
