#include "main/app.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace app {
namespace {

// Feeds `input` through a pipe and collects what ReadLines hands out.
std::pair<std::vector<std::string>, base::Error> readAll(const std::string& input) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  std::thread writer([&] {
    size_t off = 0;
    while (off < input.size()) {
      ssize_t n = write(fds[1], input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    close(fds[1]);
  });
  std::vector<std::string> lines;
  base::Error err = ReadLines(fds[0], [&](std::string l) { lines.push_back(std::move(l)); });
  close(fds[0]);
  writer.join();
  return {lines, err};
}

TEST(ReadLinesTest, SplitsLinesAndDropsCarriageReturns) {
  auto [lines, err] = readAll("one\r\ntwo\n\nlast");
  EXPECT_FALSE(err);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "last"}));
}

TEST(ReadLinesTest, LimitCountsTheLineEnd) {
  std::string fits(kMaxConsoleLine - 1, 'a');
  auto [ok_lines, ok_err] = readAll(fits + "\nnext\n");
  EXPECT_FALSE(ok_err);
  ASSERT_EQ(ok_lines.size(), 2u);
  EXPECT_EQ(ok_lines[0].size(), kMaxConsoleLine - 1);

  auto [lines, err] = readAll("before\n" + std::string(kMaxConsoleLine, 'b') + "\nafter\n");
  EXPECT_TRUE(err);
  EXPECT_EQ(lines, std::vector<std::string>{"before"});
}

}  // namespace
}  // namespace app
