#include "ai/http.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace ai::internal {

void EnsureCurlGlobal() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Request::Request(const Client& client, std::string_view path) : url_(client.URLFor(path)) {
  EnsureCurlGlobal();
  easy_ = curl_easy_init();
  curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
  // Answers run on their own threads; libcurl must not use signals for its time-outs.
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  // HTTP/1.1 everywhere: a server-sent-event stream gains nothing from HTTP/2, and one
  // protocol keeps direct and proxied exchanges alike.
  curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  std::string auth = "Authorization: Bearer " + client.apiKey();
  headers_ = curl_slist_append(headers_, auth.c_str());
  // Large histories would otherwise make libcurl wait for a 100-continue first.
  headers_ = curl_slist_append(headers_, "Expect:");

  const HttpClient& http = client.http();
  if (http.Proxy) {
    curl_easy_setopt(easy_, CURLOPT_PROXY, http.Proxy->Address.c_str());
    // Every request goes through the configured proxy: no_proxy from the environment could
    // otherwise send some hosts around it.
    curl_easy_setopt(easy_, CURLOPT_NOPROXY, "");
    if (http.Proxy->HasUser) {
      curl_easy_setopt(easy_, CURLOPT_PROXYUSERNAME, http.Proxy->User.c_str());
      curl_easy_setopt(easy_, CURLOPT_PROXYPASSWORD, http.Proxy->Password.c_str());
      curl_easy_setopt(easy_, CURLOPT_SOCKS5_AUTH, static_cast<long>(CURLAUTH_BASIC));
    } else {
      curl_easy_setopt(easy_, CURLOPT_SOCKS5_AUTH, static_cast<long>(CURLAUTH_NONE));
    }
  }
  if (http.Timeout.count() > 0) LimitTime(http.Timeout);
}

Request::~Request() {
  if (easy_) curl_easy_cleanup(easy_);
  curl_slist_free_all(headers_);
}

void Request::AddHeader(const char* line) { headers_ = curl_slist_append(headers_, line); }

void Request::ApplyHeaders() { curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_); }

void Request::LimitTime(std::chrono::milliseconds limit) {
  if (timeout_.count() > 0 && timeout_ <= limit) return;
  timeout_ = limit;
  curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
}

base::Error Request::TransportError(std::string_view method, CURLcode code) const {
  std::string detail = errbuf_[0] != '\0' ? std::string(errbuf_) : curl_easy_strerror(code);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      detail = "timeout: " + detail;
      break;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PROXY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      detail = "connection error: " + detail;
      break;
    default:
      break;
  }
  return base::Error::New(std::string(method) + " \"" + MaskURLPassword(url_) + "\": " + detail);
}

std::optional<std::string> JSONSyntaxError(std::string_view body) {
  try {
    nlohmann::json parsed = nlohmann::json::parse(body);
    return std::nullopt;
  } catch (const nlohmann::json::exception& e) {
    return e.what();
  }
}

base::Error StatusError(long status, std::string_view body) {
  std::string message;
  if (auto m = ErrorMessageOfBody(body)) {
    message = *m;
  } else {
    message = JSONSyntaxError(body).value_or("response body holds no error object");
  }
  return base::Error::New(
      base::Sprintf("error, status code: %ld, message: %s", status, message.c_str()));
}

}  // namespace ai::internal
