#include "websocket/page.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/text.h"

namespace websocket {
namespace http = boost::beast::http;
namespace {

Response plain(const Request& req, http::status status, std::string_view body) {
  Response res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::string(body);
  return res;
}

void setNoCache(Response& res) {
  res.set(http::field::cache_control, "no-cache, no-store, must-revalidate");
  res.set(http::field::pragma, "no-cache");
  res.set(http::field::expires, "0");
}

// HTTP dates are always English and GMT, whatever the process locale.
std::string httpDate(time_t t) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm tm;
  gmtime_r(&t, &tm);
  return base::Sprintf("%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                       kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<time_t> parseHttpDate(std::string_view text) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // IMF-fixdate only: "Sun, 06 Nov 1994 08:49:37 GMT".
  if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  std::string s(text);
  struct tm tm = {};
  char month[4] = {};
  if (std::sscanf(s.c_str() + 5, "%2d %3s %4d %2d:%2d:%2d", &tm.tm_mday, month, &tm.tm_year,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6) {
    return std::nullopt;
  }
  auto it = std::find_if(std::begin(kMonths), std::end(kMonths),
                         [&](const char* m) { return std::string_view(m) == month; });
  if (it == std::end(kMonths)) return std::nullopt;
  tm.tm_mon = static_cast<int>(it - std::begin(kMonths));
  tm.tm_year -= 1900;
  return timegm(&tm);
}

struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
};
enum class RangeResult { kNone, kOne, kUnsatisfiable };

// One "bytes=" range. Several ranges, or a form we do not read, fall back to the whole file,
// which a server may always send instead.
RangeResult parseRange(std::string_view header, uint64_t size, ByteRange* out) {
  if (header.substr(0, 6) != "bytes=") return RangeResult::kNone;
  std::string_view spec = base::TrimSpace(header.substr(6));
  if (spec.find(',') != std::string_view::npos) return RangeResult::kNone;
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeResult::kNone;
  auto number = [](std::string_view s, uint64_t* v) {
    if (s.empty() || s.size() > 18 ||
        !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    *v = std::stoull(std::string(s));
    return true;
  };
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  uint64_t first = 0, last = 0;
  if (a.empty()) {  // the last N bytes
    if (!number(b, &last)) return RangeResult::kNone;
    if (last == 0 || size == 0) return RangeResult::kUnsatisfiable;
    *out = {size - std::min(last, size), size - 1};
    return RangeResult::kOne;
  }
  if (!number(a, &first)) return RangeResult::kNone;
  if (b.empty()) {
    last = size == 0 ? 0 : size - 1;
  } else if (!number(b, &last) || last < first) {
    return RangeResult::kNone;
  }
  if (first >= size) return RangeResult::kUnsatisfiable;
  *out = {first, std::min(last, size - 1)};
  return RangeResult::kOne;
}

}  // namespace

std::optional<std::string> FindPage() {
  struct stat st;
  for (const char* candidate : kPageCandidates) {
    if (::stat(candidate, &st) == 0 && S_ISREG(st.st_mode)) return std::string(candidate);
  }
  // Then where an installation keeps it: <prefix>/share/quorvel/ for the service in
  // <prefix>/lib/quorvel/, so an installed service started from PATH in any directory still
  // serves its page. A build tree has no such folder.
  static const std::string installed = [] {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::string();
    return (exe.parent_path().parent_path().parent_path() / "share" / "quorvel" / "modern_ui.html").string();
  }();
  if (!installed.empty() && ::stat(installed.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return installed;
  return std::nullopt;
}

std::string_view ContentTypeFor(std::string_view path) {
  std::string ext(path.substr(std::min(path.rfind('.'), path.size())));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

Response ServeModernUI(const Request& req) {
  Response res = [&]() -> Response {
    if (req.method() != http::verb::get) {
      return plain(req, http::status::method_not_allowed, "Method not allowed");
    }
    std::optional<std::string> path = FindPage();
    if (!path) {
      Response r = plain(req, http::status::not_found, "Modern UI not found");
      setNoCache(r);
      return r;
    }
    struct stat st;
    std::ifstream in(*path, std::ios::binary);
    if (!in || ::stat(path->c_str(), &st) != 0) {
      Response r = plain(req, http::status::internal_server_error, "Internal Server Error");
      setNoCache(r);
      return r;
    }
    std::ostringstream content;
    content << in.rdbuf();

    Response r{http::status::ok, req.version()};
    setNoCache(r);
    const std::string lastModified = httpDate(st.st_mtime);
    r.set(http::field::last_modified, lastModified);
    r.set(http::field::accept_ranges, "bytes");

    if (auto ims = req.find(http::field::if_modified_since); ims != req.end()) {
      auto since = parseHttpDate(ims->value());
      if (since && st.st_mtime <= *since) {
        r.result(http::status::not_modified);
        return r;
      }
    }
    r.set(http::field::content_type, ContentTypeFor(*path));
    std::string body = std::move(content).str();

    auto range = req.find(http::field::range);
    auto ifRange = req.find(http::field::if_range);
    bool rangeApplies =
        range != req.end() && (ifRange == req.end() || ifRange->value() == lastModified);
    ByteRange br;
    switch (rangeApplies ? parseRange(range->value(), body.size(), &br) : RangeResult::kNone) {
      case RangeResult::kNone:
        r.body() = std::move(body);
        break;
      case RangeResult::kOne:
        r.result(http::status::partial_content);
        r.set(http::field::content_range,
              base::Sprintf("bytes %llu-%llu/%zu", static_cast<unsigned long long>(br.first),
                            static_cast<unsigned long long>(br.last), body.size()));
        r.body() = body.substr(br.first, br.last - br.first + 1);
        break;
      case RangeResult::kUnsatisfiable:
        r.result(http::status::range_not_satisfiable);
        r.set(http::field::content_range, base::Sprintf("bytes */%zu", body.size()));
        r.set(http::field::content_type, "text/plain; charset=utf-8");
        r.body() = "invalid range: failed to overlap";
        break;
    }
    return r;
  }();
  res.keep_alive(req.keep_alive());
  if (res.result() != http::status::not_modified) res.prepare_payload();
  return res;
}

}  // namespace websocket
