#include "websocket/request_checks.h"

#include <gtest/gtest.h>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <string>
#include <vector>

namespace websocket {
namespace {

namespace http = boost::beast::http;

TEST(HostCheckTest, OnlyLoopbackNamesPass) {
  struct Case {
    const char* host;
    bool ok;
  };
  const Case cases[] = {
      {"localhost", true},
      {"localhost:8080", true},
      {"LocalHost:8080", true},
      {"127.0.0.1", true},
      {"127.0.0.1:1", true},
      {"[::1]", true},
      {"[::1]:8080", true},
      // A rebinding attack arrives under the attacker's name.
      {"evil.example", false},
      {"evil.example:8080", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.nip.io", false},
      {"localhost.", false},
      {"", false},
      {"0.0.0.0:8080", false},
      {"127.0.0.2", false},
      {"[::1", false},
      {"::1", false},
      {"[::1]x", false},
      {"localhost:", false},
      {"localhost:80a", false},
      {"localhost:123456", false},
      {"localhost@evil.example", false},
      {"user@localhost", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.ok) << c.host;
}

TEST(OriginCheckTest, HostAndPortMustMatchIgnoringCase) {
  struct Case {
    const char* origin;
    const char* host;
    bool ok;
  };
  const Case cases[] = {
      {"http://localhost:8080", "localhost:8080", true},
      {"HTTP://LOCALHOST:8080", "localhost:8080", true},
      {"http://localhost:8080/", "localhost:8080", true},
      {"http://127.0.0.1:9000", "127.0.0.1:9000", true},
      {"http://[::1]:9000", "[::1]:9000", true},
      {"http://localhost", "localhost", true},
      {"http://localhost:8081", "localhost:8080", false},
      {"http://127.0.0.1:8080", "localhost:8080", false},
      {"http://evil.example", "localhost:8080", false},
      {"http://localhost", "localhost:80", false},  // ports are compared as written
      {"null", "localhost:8080", false},
      {"", "localhost:8080", false},
      {"http://", "localhost:8080", false},
      {"localhost:8080", "localhost:8080", false},
      {"http://x@localhost:8080", "localhost:8080", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OriginMatchesHost(c.origin, c.host), c.ok) << c.origin << " vs " << c.host;
  }
}

TEST(RouteTest, OnlyTheExactSocketPathUpgrades) {
  struct Case {
    const char* target;
    Route route;
  };
  const Case cases[] = {
      {"/ws", Route::kWebSocket},
      {"/ws?token=1", Route::kWebSocket},
      {"/", Route::kPage},
      {"/modern", Route::kPage},
      {"/ws/", Route::kPage},
      {"/wss", Route::kPage},
      {"/WS", Route::kPage},
      {"/modern_ui.html", Route::kPage},
      {"/no/such/file", Route::kPage},
      {"/modern?ws", Route::kPage},
  };
  for (const Case& c : cases) EXPECT_EQ(RouteFor(c.target), c.route) << c.target;
}

Request goodHandshake() {
  Request req{http::verb::get, "/ws", 11};
  req.set(http::field::host, "localhost:8080");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::sec_websocket_version, "13");
  req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  return req;
}

TEST(UpgradeCheckTest, ValidHandshakesPass) {
  EXPECT_TRUE(CheckUpgrade(goodHandshake()).ok());
  Request req = goodHandshake();
  req.set(http::field::connection, "keep-alive, Upgrade");  // as browsers send it
  req.set(http::field::upgrade, "WebSocket");
  req.set(http::field::origin, "http://LOCALHOST:8080");
  EXPECT_TRUE(CheckUpgrade(req).ok());
}

TEST(UpgradeCheckTest, BadHandshakesAreRefusedWithTheirStatus) {
  auto check = [](const char* name, auto change, http::status want) {
    Request req = goodHandshake();
    change(req);
    UpgradeCheck got = CheckUpgrade(req);
    EXPECT_EQ(got.status, want) << name;
    EXPECT_FALSE(got.error.empty()) << name;
  };
  using S = http::status;
  check(
      "no Connection", [](Request& r) { r.erase(http::field::connection); }, S::bad_request);
  check(
      "Connection without upgrade", [](Request& r) { r.set(http::field::connection, "close"); },
      S::bad_request);
  check(
      "Connection upgrades as a substring only",
      [](Request& r) { r.set(http::field::connection, "upgraded"); }, S::bad_request);
  check(
      "no Upgrade", [](Request& r) { r.erase(http::field::upgrade); }, S::bad_request);
  check(
      "Upgrade to something else", [](Request& r) { r.set(http::field::upgrade, "h2c"); },
      S::bad_request);
  check(
      "POST", [](Request& r) { r.method(http::verb::post); }, S::method_not_allowed);
  check(
      "HTTP/1.0", [](Request& r) { r.version(10); }, S::bad_request);
  check(
      "no version", [](Request& r) { r.erase(http::field::sec_websocket_version); },
      S::bad_request);
  check(
      "version 8", [](Request& r) { r.set(http::field::sec_websocket_version, "8"); },
      S::bad_request);
  check(
      "no key", [](Request& r) { r.erase(http::field::sec_websocket_key); }, S::bad_request);
  check(
      "short key", [](Request& r) { r.set(http::field::sec_websocket_key, "abc"); },
      S::bad_request);
  check(
      "key not Base64",
      [](Request& r) { r.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZ!=="); },
      S::bad_request);
  check(
      "Origin of another host",
      [](Request& r) { r.set(http::field::origin, "http://evil.example"); }, S::forbidden);
  check(
      "Origin of another port",
      [](Request& r) { r.set(http::field::origin, "http://localhost:9999"); }, S::forbidden);
  check(
      "Origin null", [](Request& r) { r.set(http::field::origin, "null"); }, S::forbidden);
  check(
      "Origin present but empty", [](Request& r) { r.set(http::field::origin, ""); }, S::forbidden);
}

TEST(CloseTextTest, RoutineClosesAreTheOnlyOnesNotLogged) {
  EXPECT_TRUE(IsRoutineClose(1001));
  EXPECT_TRUE(IsRoutineClose(1006));
  for (uint16_t code : {0, 1000, 1002, 1005, 1008, 1011, 4000}) EXPECT_FALSE(IsRoutineClose(code));

  namespace bws = boost::beast::websocket;
  EXPECT_EQ(CloseErrorText(bws::close_reason(1000)), "websocket: close 1000 (normal)");
  EXPECT_EQ(CloseErrorText(bws::close_reason()), "websocket: close 1005 (no status)");
  EXPECT_EQ(CloseErrorText(bws::close_reason(static_cast<bws::close_code>(4001), "bye")),
            "websocket: close 4001: bye");
  EXPECT_EQ(CloseErrorText(bws::close_reason(bws::close_code::policy_error, "no")),
            "websocket: close 1008 (policy violation): no");
}

// What an unreadable request is answered with, from what the real parser says about it.
TEST(UnreadableRequestTest, StatusFitsTheFault) {
  std::string bigTarget = "GET /" + std::string(2000, 'a');
  // The bytes that crossed the limit brought the line's end with them.
  std::string bigTargetWhole = "GET /" + std::string(1020, 'a') + " HTTP/1.1\r\nHost: x\r\n";
  std::string bigHeader = "GET / HTTP/1.1\r\nX-Big: " + std::string(2000, 'a');
  struct Case {
    const char* name;
    std::string bytes;
    http::status status;
  } cases[] = {
      {"garbage", "GARBAGE\r\n\r\n", http::status::bad_request},
      {"bad version", "GET / HTTX/1.1\r\n\r\n", http::status::bad_request},
      {"long target", bigTarget, http::status::uri_too_long},
      {"long target, line end read", bigTargetWhole, http::status::uri_too_long},
      {"long header", bigHeader, http::status::request_header_fields_too_large},
      {"negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", http::status::bad_request},
      {"length and chunked",
       "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       http::status::bad_request},
      {"body too large", "POST / HTTP/1.1\r\nContent-Length: 5000\r\n\r\n",
       http::status::payload_too_large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::request_parser<http::string_body> parser;
    parser.header_limit(1024);
    parser.body_limit(1024);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(c.bytes), ec);
    ASSERT_TRUE(ec) << "the parser accepted it";
    EXPECT_EQ(StatusForUnreadableRequest(ec, !parser.get().target().empty()), c.status) << ec.message();
  }
  // A peer that went away, or a socket error, is nobody to answer.
  EXPECT_EQ(StatusForUnreadableRequest(http::error::end_of_stream, false), http::status::unknown);
  EXPECT_EQ(StatusForUnreadableRequest(http::error::partial_message, true), http::status::unknown);
  EXPECT_EQ(StatusForUnreadableRequest(
                make_error_code(boost::system::errc::connection_reset), false),
            http::status::unknown);
  // An HTTP/2 preface parses as a request of version 2.0, which is refused afterwards.
  EXPECT_TRUE(IsSupportedVersion(10));
  EXPECT_TRUE(IsSupportedVersion(11));
  EXPECT_FALSE(IsSupportedVersion(20));
  EXPECT_FALSE(IsSupportedVersion(9));
}

}  // namespace
}  // namespace websocket
