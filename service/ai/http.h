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
// the proxy's overall time limit, no signals, redirects followed as a browser would (at most
// kMaxRedirects; 307/308 keep the method and body; the key is sent to the first origin only),
// a connect time-out and TCP keep-alive. Callers add their method, body and callbacks
// (a multipart upload adds its curl_mime the same way) and call ApplyHeaders before the
// transfer.
class Request {
 public:
  Request(const Client& client, std::string_view path);
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  struct KeepAlive {
    int idle = 0, interval = 0, probes = 0;  // seconds, seconds, count
  };

  CURL* handle() const { return easy_; }
  const std::string& url() const { return url_; }
  void AddHeader(const char* line);
  void ApplyHeaders();
  // Caps the overall time of the exchange (the proxy's limit, if shorter, stays).
  void LimitTime(std::chrono::milliseconds limit);
  // Applies the headers, runs the exchange and collects the response's body; a body that
  // would grow past `maxBytes` ends the transfer (CURLE_WRITE_ERROR).
  CURLcode Perform(std::string& body, size_t maxBytes);

  // A failed transfer as `<Method> "<url>": <detail>`; the detail names timeouts and
  // connection failures in words the user messages recognise, and a redirect that was not
  // followed by its status and Location.
  base::Error TransportError(std::string_view method, CURLcode code) const;
  // A response with a failing status (see StatusError), named by the URL it came from.
  base::Error StatusError(std::string_view method, long status, std::string_view body) const;
  // Any other failure of the exchange, named by the URL.
  base::Error Failed(std::string_view method, const base::Error& cause) const;

 private:
  // `<Method> "<url>"`, and where redirects led, for error texts. No password, no key.
  std::string label(std::string_view method) const;
  std::string shown(std::string_view url) const;

  std::string apiKey_;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string url_;
  std::chrono::milliseconds timeout_{0};
  KeepAlive keepAlive_;
  char errbuf_[CURL_ERROR_SIZE] = {};
};

// At most this many redirects are followed, as browsers and the usual HTTP clients do.
inline constexpr long kMaxRedirects = 10;

// Base URL and operation path joined with exactly one "/" between them, however the base ends
// ("http://host/v1/" is a common way to write it).
std::string JoinURL(std::string_view base, std::string_view path);

// The error text without the `<Method> "<url>": ` in front: what the failure itself says,
// so that a word in a host name cannot pass for the kind of failure.
std::string_view WithoutURLLabel(std::string_view text);

// "error, status code: %d, message: %s" for a response with a failing status: the message of
// the body's "error" object, or why the body held none.
base::Error StatusError(long status, std::string_view body);

// Why `body` is not JSON (the decoder's text), or nullopt when it is.
std::optional<std::string> JSONSyntaxError(std::string_view body);

// A status that the API client treats as failure: outside 200..399.
inline bool IsFailureStatus(long status) { return status < 200 || status >= 400; }

}  // namespace ai::internal
