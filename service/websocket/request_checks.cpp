#include "websocket/request_checks.h"

#include <algorithm>
#include <cctype>

#include "base/text.h"

namespace websocket {
namespace http = boost::beast::http;
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool isPort(std::string_view s) {
  return !s.empty() && s.size() <= 5 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when the comma-separated header value lists `token` (letter case ignored).
bool hasToken(std::string_view value, std::string_view token) {
  while (true) {
    size_t comma = value.find(',');
    if (equalFold(trimOWS(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

// A Sec-WebSocket-Key must be the Base64 form of 16 bytes: 22 digits and "==".
bool isValidKey(std::string_view key) {
  if (key.size() != 24 || key.substr(22) != "==") return false;
  return std::all_of(key.begin(), key.begin() + 22, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
  });
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  std::string_view name = host;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && isPort(rest.substr(1)))) return false;
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    if (!isPort(host.substr(colon + 1))) return false;
    name = host.substr(0, colon);
  }
  return equalFold(name, "localhost") || name == "127.0.0.1" || name == "[::1]";
}

bool OriginMatchesHost(std::string_view origin, std::string_view host) {
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  std::string_view authority = origin.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Browsers never put credentials in an Origin; one that does is not ours.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  return equalFold(authority, host);
}

Route RouteFor(std::string_view target) {
  return target.substr(0, target.find('?')) == "/ws" ? Route::kWebSocket : Route::kPage;
}

UpgradeCheck CheckUpgrade(const Request& req) {
  auto header = [&](http::field f) -> std::string_view {
    auto it = req.find(f);
    return it == req.end() ? std::string_view{} : std::string_view(it->value());
  };
  const std::string prefix = "the client is not using the websocket protocol: ";
  if (!hasToken(header(http::field::connection), "upgrade"))
    return {http::status::bad_request, prefix + "'upgrade' token not found in 'Connection' header"};
  if (!hasToken(header(http::field::upgrade), "websocket"))
    return {http::status::bad_request, prefix + "'websocket' token not found in 'Upgrade' header"};
  if (req.method() != http::verb::get)
    return {http::status::method_not_allowed, prefix + "request method is not GET"};
  if (req.version() < 11) return {http::status::bad_request, "HTTP/1.1 or later required"};
  if (header(http::field::sec_websocket_version) != "13")
    return {http::status::bad_request,
            "unsupported version: 13 not found in 'Sec-Websocket-Version' header"};
  if (auto it = req.find(http::field::origin);
      it != req.end() && !OriginMatchesHost(it->value(), header(http::field::host)))
    return {http::status::forbidden, "request origin not allowed"};
  if (!isValidKey(header(http::field::sec_websocket_key)))
    return {http::status::bad_request,
            "'Sec-WebSocket-Key' header must be the Base64 form of 16 bytes"};
  return {};
}

http::status StatusForUnreadableRequest(const boost::system::error_code& ec,
                                        bool requestLineRead) {
  if (ec.category() != http::make_error_code(http::error::end_of_stream).category())
    return http::status::unknown;
  switch (static_cast<http::error>(ec.value())) {
    case http::error::end_of_stream:
    case http::error::partial_message:
      return http::status::unknown;  // the peer went away; nobody to answer
    case http::error::header_limit:
      // Still inside the request line: the target is what does not fit.
      return requestLineRead ? http::status::request_header_fields_too_large
                             : http::status::uri_too_long;
    case http::error::body_limit:
      return http::status::payload_too_large;
    default:
      return http::status::bad_request;
  }
}

bool IsSupportedVersion(unsigned version) { return version == 10 || version == 11; }

bool IsRoutineClose(uint16_t code) {
  using boost::beast::websocket::close_code;
  return code == close_code::going_away || code == close_code::abnormal;
}

std::string CloseErrorText(const boost::beast::websocket::close_reason& reason) {
  uint16_t code = reason.code == 0 ? 1005 : reason.code;  // an empty close frame
  const char* name = "";
  switch (code) {
    case 1000:
      name = " (normal)";
      break;
    case 1001:
      name = " (going away)";
      break;
    case 1002:
      name = " (protocol error)";
      break;
    case 1003:
      name = " (unsupported data)";
      break;
    case 1005:
      name = " (no status)";
      break;
    case 1006:
      name = " (abnormal closure)";
      break;
    case 1007:
      name = " (invalid payload data)";
      break;
    case 1008:
      name = " (policy violation)";
      break;
    case 1009:
      name = " (message too big)";
      break;
    case 1010:
      name = " (mandatory extension missing)";
      break;
    case 1011:
      name = " (internal server error)";
      break;
    case 1015:
      name = " (TLS handshake error)";
      break;
  }
  std::string text = base::Sprintf("websocket: close %d%s", code, name);
  if (!reason.reason.empty())
    text += ": " + std::string(reason.reason.data(), reason.reason.size());
  return text;
}

}  // namespace websocket
