#include "ai/http.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace ai::internal {

void EnsureCurlGlobal() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

// Keep-alive on every connection libcurl opens for us, the proxy's included. The user time-out
// bounds the other way a dead path hangs: data of ours that is never acknowledged.
int onSocket(void* user, curl_socket_t fd, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  const Request::KeepAlive& k = *static_cast<const Request::KeepAlive*>(user);
  int on = 1;
  unsigned int userTimeoutMs = static_cast<unsigned int>((k.idle + k.probes * k.interval) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &k.idle, sizeof k.idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &k.interval, sizeof k.interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &k.probes, sizeof k.probes);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs);
  return CURL_SOCKOPT_OK;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string JoinURL(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string url(base);
  if (!path.empty()) {
    url += '/';
    url += path;
  }
  return url;
}

std::string_view WithoutURLLabel(std::string_view text) {
  for (std::string_view method : {"Get \"", "Post \""}) {
    if (!startsWith(text, method)) continue;
    std::size_t end = text.find("\": ", method.size());
    if (end != std::string_view::npos) return text.substr(end + 3);
  }
  return text;
}

Request::Request(const Client& client, std::string_view path)
    : apiKey_(client.apiKey()), url_(client.URLFor(path)) {
  EnsureCurlGlobal();
  easy_ = curl_easy_init();
  curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
  // Answers run on their own threads; libcurl must not use signals for its time-outs.
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  // A moved endpoint or an http -> https redirect is followed as browsers do: 301/302/303 turn
  // a POST into a GET, 307/308 repeat it with its body. libcurl sends the Authorization header
  // only while scheme, host and port stay those of the first request, so the key never reaches
  // another server (nor the same one over plain http after https).
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_UNRESTRICTED_AUTH, 0L);
  const Limits& limits = CurrentLimits();
  curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.ConnectTimeout.count()));
  curl_easy_setopt(easy_, CURLOPT_SOCKOPTFUNCTION, onSocket);
  keepAlive_ = {static_cast<int>(std::max<long long>(1, limits.KeepAliveIdle.count())),
                static_cast<int>(std::max<long long>(1, limits.KeepAliveInterval.count())),
                std::max(1, limits.KeepAliveProbes)};
  curl_easy_setopt(easy_, CURLOPT_SOCKOPTDATA, &keepAlive_);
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

namespace {
struct BodySink {
  std::string* body;
  size_t maxBytes;
};
size_t appendCapped(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  if (sink->body->size() + size * n > sink->maxBytes) return 0;  // ends the transfer
  sink->body->append(data, size * n);
  return size * n;
}
}  // namespace

CURLcode Request::Perform(std::string& body, size_t maxBytes) {
  BodySink sink{&body, maxBytes};
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, appendCapped);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &sink);
  ApplyHeaders();
  return curl_easy_perform(easy_);
}

void Request::LimitTime(std::chrono::milliseconds limit) {
  if (timeout_.count() > 0 && timeout_ <= limit) return;
  timeout_ = limit;
  curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
}

std::string Request::shown(std::string_view url) const {
  std::string out = MaskURLPassword(url);
  // A key put into the URL itself (some gateways take it as a query parameter) stays hidden.
  // A key of a few letters would hide half the URL and is no secret worth the name.
  if (apiKey_.size() >= 8) {
    for (std::size_t at; (at = out.find(apiKey_)) != std::string::npos;)
      out.replace(at, apiKey_.size(), "****");
  }
  return out;
}

std::string Request::label(std::string_view method) const {
  std::string text = std::string(method) + " \"" + shown(url_) + "\"";
  char* effective = nullptr;
  curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &effective);
  if (effective != nullptr && url_ != effective) {
    text += " (redirected to \"" + shown(effective) + "\")";
  }
  return text;
}

base::Error Request::Failed(std::string_view method, const base::Error& cause) const {
  return base::Error::Wrap(label(method), cause);
}

base::Error Request::StatusError(std::string_view method, long status,
                                 std::string_view body) const {
  return Failed(method, internal::StatusError(status, body));
}

base::Error Request::TransportError(std::string_view method, CURLcode code) const {
  std::string detail = errbuf_[0] != '\0' ? std::string(errbuf_) : curl_easy_strerror(code);
  char* next = nullptr;
  curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &next);
  if (next != nullptr && (code == CURLE_TOO_MANY_REDIRECTS ||
                          code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_URL_MALFORMAT)) {
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    detail = base::Sprintf("redirect (status %ld) to \"%s\" not followed: ", status,
                           shown(next).c_str()) +
             detail;
  }
  curl_off_t connected = 0;
  curl_easy_getinfo(easy_, CURLINFO_CONNECT_TIME_T, &connected);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      if (connected == 0) {
        // No answer to the connection attempt at all is a network failure, not a slow server,
        // and is told in words that say so (libcurl's own text speaks of a "Timeout").
        curl_off_t waited = 0;
        curl_easy_getinfo(easy_, CURLINFO_TOTAL_TIME_T, &waited);
        detail = base::Sprintf("connection error: connection attempt timed out after %lld ms",
                               static_cast<long long>(waited / 1000));
      } else {
        detail = "timeout: " + detail;
      }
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
  return Failed(method, base::Error::New(detail));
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
