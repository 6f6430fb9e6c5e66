#include "websocket/page.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace websocket {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;

constexpr const char* kPage = "<!doctype html><title>page</title>";

// Runs each test inside a fresh directory three levels deep (root/a/b), so the page can be
// put beside the process or one or two levels up.
class PageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("ws_page_" + std::to_string(getpid()));
    fs::create_directories(root_ / "a" / "b");
    saved_ = fs::current_path();
    fs::current_path(root_ / "a" / "b");
  }
  void TearDown() override {
    fs::current_path(saved_);
    fs::remove_all(root_);
  }
  void writePage(const fs::path& dir, const std::string& content = kPage) {
    std::ofstream(dir / "modern_ui.html", std::ios::binary) << content;
  }
  static Request get(const char* target = "/") { return Request{http::verb::get, target, 11}; }
  static void expectNoCache(const Response& res) {
    EXPECT_EQ(res[http::field::cache_control], "no-cache, no-store, must-revalidate");
    EXPECT_EQ(res[http::field::pragma], "no-cache");
    EXPECT_EQ(res[http::field::expires], "0");
  }

  fs::path root_;
  fs::path saved_;
};

TEST_F(PageTest, AnyPathGetsThePageWithNoCacheHeaders) {
  writePage(".");
  for (const char* target : {"/", "/modern", "/no/such/file.png", "/?x=1"}) {
    Response res = ServeModernUI(get(target));
    EXPECT_EQ(res.result(), http::status::ok) << target;
    EXPECT_EQ(res.body(), kPage) << target;
    EXPECT_EQ(res[http::field::content_type], "text/html; charset=utf-8");
    expectNoCache(res);
  }
}

TEST_F(PageTest, LooksInTheWorkingDirectoryThenOneAndTwoLevelsUp) {
  writePage(root_, "two up");
  EXPECT_EQ(ServeModernUI(get()).body(), "two up");
  writePage(root_ / "a", "one up");
  EXPECT_EQ(ServeModernUI(get()).body(), "one up");
  writePage(".", "here");
  EXPECT_EQ(ServeModernUI(get()).body(), "here");
}

TEST_F(PageTest, ADirectoryOfThatNameIsNotThePage) {
  fs::create_directory("modern_ui.html");
  writePage(root_ / "a", "one up");
  EXPECT_EQ(ServeModernUI(get()).body(), "one up");
}

TEST_F(PageTest, MissingPageIs404) {
  Response res = ServeModernUI(get());
  EXPECT_EQ(res.result(), http::status::not_found);
  EXPECT_EQ(res.body(), "Modern UI not found");
  expectNoCache(res);
}

TEST_F(PageTest, OnlyGetIsAllowed) {
  writePage(".");
  for (http::verb verb : {http::verb::post, http::verb::head, http::verb::put, http::verb::delete_,
                          http::verb::options}) {
    Response res = ServeModernUI(Request{verb, "/", 11});
    EXPECT_EQ(res.result(), http::status::method_not_allowed) << verb;
    EXPECT_EQ(res.body(), "Method not allowed");
  }
}

TEST_F(PageTest, ConditionalGetAndRanges) {
  writePage(".", "0123456789");
  Response full = ServeModernUI(get());
  const std::string lastModified(full[http::field::last_modified]);
  ASSERT_FALSE(lastModified.empty());

  Request conditional = get();
  conditional.set(http::field::if_modified_since, lastModified);
  Response notModified = ServeModernUI(conditional);
  EXPECT_EQ(notModified.result(), http::status::not_modified);
  EXPECT_TRUE(notModified.body().empty());
  expectNoCache(notModified);

  conditional.set(http::field::if_modified_since, "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(ServeModernUI(conditional).result(), http::status::ok);

  struct Case {
    const char* range;
    http::status status;
    const char* body;
    const char* contentRange;
  };
  const Case cases[] = {
      {"bytes=2-4", http::status::partial_content, "234", "bytes 2-4/10"},
      {"bytes=7-", http::status::partial_content, "789", "bytes 7-9/10"},
      {"bytes=-2", http::status::partial_content, "89", "bytes 8-9/10"},
      {"bytes=5-100", http::status::partial_content, "56789", "bytes 5-9/10"},
      {"bytes=10-", http::status::range_not_satisfiable, nullptr, "bytes */10"},
      {"bytes=0-1,4-5", http::status::ok, "0123456789", ""},  // several: the whole file
      {"lines=1-2", http::status::ok, "0123456789", ""},
      {"bytes=4-2", http::status::ok, "0123456789", ""},
  };
  for (const Case& c : cases) {
    Request req = get();
    req.set(http::field::range, c.range);
    Response res = ServeModernUI(req);
    EXPECT_EQ(res.result(), c.status) << c.range;
    if (c.body) {
      EXPECT_EQ(res.body(), c.body) << c.range;
    }
    EXPECT_EQ(res[http::field::content_range], c.contentRange) << c.range;
  }

  Request stale = get();
  stale.set(http::field::range, "bytes=2-4");
  stale.set(http::field::if_range, "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(ServeModernUI(stale).body(), "0123456789");
}

}  // namespace
}  // namespace websocket
