#pragma once

#include <curl/curl.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "ai/client.h"
#include "base/error.h"

// libcurl plumbing shared by the API operations. Not part of the module's interface.
namespace ai::internal {

void EnsureCurlGlobal();

// One easy handle prepared for a request of `client` to base URL + path: bearer key, proxy,
// the proxy's overall time limit, no signals. Callers add their method, body and callbacks
// (a multipart upload adds its curl_mime the same way) and call ApplyHeaders before the
// transfer.
class Request {
 public:
  Request(const Client& client, std::string_view path);
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  CURL* handle() const { return easy_; }
  const std::string& url() const { return url_; }
  void AddHeader(const char* line);
  void ApplyHeaders();
  // Caps the overall time of the exchange (the proxy's limit, if shorter, stays).
  void LimitTime(std::chrono::milliseconds limit);

  // A failed transfer as `<Method> "<url>": <detail>`; the detail names timeouts and
  // connection failures in words the user messages recognise.
  base::Error TransportError(std::string_view method, CURLcode code) const;

 private:
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string url_;
  std::chrono::milliseconds timeout_{0};
  char errbuf_[CURL_ERROR_SIZE] = {};
};

// "error, status code: %d, message: %s" for a response with a failing status: the message of
// the body's "error" object, or why the body held none.
base::Error StatusError(long status, std::string_view body);

// Why `body` is not JSON (the decoder's text), or nullopt when it is.
std::optional<std::string> JSONSyntaxError(std::string_view body);

// A status that the API client treats as failure: outside 200..399.
inline bool IsFailureStatus(long status) { return status < 200 || status >= 400; }

}  // namespace ai::internal
