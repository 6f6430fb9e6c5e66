#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cstdint>
#include <string>
#include <string_view>

// The decisions the gateway takes on a request before any socket work: which peer may talk
// to it, which handler a path reaches, whether an upgrade request is acceptable. Pure
// functions, so every rule can be walked through as a table.
namespace websocket {

using Request = boost::beast::http::request<boost::beast::http::string_body>;

// A page served from this machine and opened under any other name (DNS rebinding: an
// attacker's domain resolving to 127.0.0.1) must not reach the gateway, so every request
// has to name the loopback in its Host header: localhost, 127.0.0.1 or [::1], optionally
// with a port, letter case ignored.
bool IsLoopbackHost(std::string_view host);

// The upgrade's origin rule: no Origin header at all (a non-browser client) or an Origin
// whose host and port, as written, equal the Host header, letter case ignored.
bool OriginMatchesHost(std::string_view origin, std::string_view host);

enum class Route { kWebSocket, kPage };
// "/ws" exactly (query ignored) is the socket; every other path gets the page.
Route RouteFor(std::string_view target);

struct UpgradeCheck {
  boost::beast::http::status status = boost::beast::http::status::unknown;  // unknown: accept
  std::string error;                                                        // for the log
  bool ok() const { return status == boost::beast::http::status::unknown; }
};
// Validates a request for "/ws" as an RFC 6455 opening handshake plus the origin rule. The
// Host rule is applied before routing, for every path.
UpgradeCheck CheckUpgrade(const Request& req);

// The answer to a request that could not be read: the parser's complaint, and whether it had
// read the whole request line (the parser consumes the line once read, so the bytes left
// cannot tell). A request line that does not fit the header limit is 414, any other header
// too large 431, a body too large 413, anything malformed 400. Unknown status: no answer (the
// connection simply ended or failed).
boost::beast::http::status StatusForUnreadableRequest(const boost::system::error_code& ec,
                                                       bool requestLineRead);

// A request that was read but is not one this server speaks: HTTP/1.0 and HTTP/1.1 only (an
// HTTP/2 preface parses as a request "PRI * HTTP/2.0").
bool IsSupportedVersion(unsigned version);

// How a close frame received from a page is described in "WebSocket error: %v", and whether
// it is worth a log line at all (going away and abnormal closure are routine).
bool IsRoutineClose(uint16_t code);
std::string CloseErrorText(const boost::beast::websocket::close_reason& reason);

}  // namespace websocket
