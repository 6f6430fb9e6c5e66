#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "websocket/request_checks.h"

// The handler of every path but "/ws": the one page file, served unchanged.
namespace websocket {

using Response = boost::beast::http::response<boost::beast::http::string_body>;

// The page lies beside the service, or one or two levels up when run from a build tree.
// Looked up on every request, relative to the working directory, so a page that appears or
// changes while the service runs is picked up.
inline constexpr const char* kPageCandidates[] = {"modern_ui.html", "../modern_ui.html",
                                                  "../../modern_ui.html"};
std::optional<std::string> FindPage();

std::string_view ContentTypeFor(std::string_view path);

// GET only (405 "Method not allowed" otherwise); the no-cache headers; 404 "Modern UI not
// found" without the file. Served as a static file: Last-Modified with If-Modified-Since,
// and a single byte range.
Response ServeModernUI(const Request& req);

}  // namespace websocket
