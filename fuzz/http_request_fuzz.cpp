// A request as it arrives on the gateway's port, from any program on this machine or a web
// page trying DNS rebinding: Beast's parser with the gateway's limits, then every decision
// taken before a socket is upgraded (Host rule, routing, the opening-handshake and Origin
// checks) and the page handler with its conditional and range requests.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "websocket/page.h"
#include "websocket/request_checks.h"

namespace {

namespace http = boost::beast::http;
using websocket::Request;
using websocket::Response;

// Sun, 06 Nov 1994 08:49:37 GMT: a fixed Last-Modified the seeds can name in If-Range.
constexpr time_t kPageTime = 784111777;
constexpr std::string_view kPage = "<!doctype html><title>page</title><p>0123456789abcdef</p>\n";

bool parse(std::string_view bytes, Request* out) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(1u << 20);
  parser.body_limit(1u << 20);
  parser.eager(true);
  boost::asio::const_buffer buf(bytes.data(), bytes.size());
  boost::beast::error_code ec;
  while (!parser.is_done()) {
    // As the gateway's reader does, the parser is only ever handed bytes; with none left it
    // would wait for more, here the input has ended before the request did. (Inside a chunk
    // the parser takes an empty buffer without asking for more.)
    if (buf.size() == 0) return false;
    std::size_t used = parser.put(buf, ec);
    if (ec) return false;  // need_more included
    buf += used;
  }
  *out = parser.release();
  return true;
}

void checkPageResponse(const Request& req, const Response& res) {
  switch (res.result()) {
    case http::status::ok:
      if (res.body() != kPage) std::abort();
      break;
    case http::status::partial_content: {
      // The part served must be a piece of the page, as the Content-Range says.
      unsigned long long first = 0, last = 0, total = 0;
      std::string range(res[http::field::content_range]);
      if (std::sscanf(range.c_str(), "bytes %llu-%llu/%llu", &first, &last, &total) != 3 ||
          total != kPage.size() || first > last || last >= total ||
          res.body() != kPage.substr(first, last - first + 1)) {
        std::abort();
      }
      break;
    }
    case http::status::not_modified:
    case http::status::range_not_satisfiable:
      break;
    case http::status::method_not_allowed:
      if (req.method() == http::verb::get) std::abort();
      break;
    default:
      std::abort();
  }
}

// The page handler looks for the page beside the working directory; the fuzzer's own paths
// (corpus, findings) are relative to the directory it was started in. So the page lies in a
// directory of its own, and each request is served from there.
int g_startDir = -1;
int g_pageDir = -1;

Response serveFromPageDir(const Request& req) {
  if (fchdir(g_pageDir) != 0) std::abort();
  Response res = websocket::ServeModernUI(req);
  if (fchdir(g_startDir) != 0) std::abort();
  return res;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static char dir[] = "/tmp/quorvel-http-fuzz-XXXXXX";
  if (!mkdtemp(dir)) std::abort();
  const std::string page = std::string(dir) + "/modern_ui.html";
  std::ofstream(page, std::ios::binary) << kPage;
  struct utimbuf times = {kPageTime, kPageTime};
  if (utime(page.c_str(), &times) != 0) std::abort();
  g_startDir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  g_pageDir = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (g_startDir < 0 || g_pageDir < 0) std::abort();
  std::atexit([] {
    std::remove((std::string(dir) + "/modern_ui.html").c_str());
    ::rmdir(dir);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Request req;
  if (!parse(bytes, &req)) return 0;

  const std::string_view host = req[http::field::host];
  const bool loopback = websocket::IsLoopbackHost(host);
  if (auto origin = req.find(http::field::origin); origin != req.end()) {
    (void)websocket::OriginMatchesHost(origin->value(), host);
  }
  if (!loopback) return 0;
  if (websocket::RouteFor(req.target()) == websocket::Route::kPage) {
    checkPageResponse(req, serveFromPageDir(req));
    return 0;
  }
  websocket::UpgradeCheck check = websocket::CheckUpgrade(req);
  if (check.ok() && req.method() != http::verb::get) std::abort();
  return 0;
}
