#include "screenshot/deflate_split.h"

#include <gtest/gtest.h>
#include <libdeflate.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

namespace screenshot {
namespace {

// Inputs that make libdeflate choose each kind of block: stored (noise), fixed codes (a few
// bytes), dynamic codes (text, runs), and mixes of them.
std::vector<std::pair<const char*, std::string>> inputs() {
  std::mt19937 rng(7);
  std::string noise(300000, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  std::string text;
  while (text.size() < 200000) text += "SELECT name, count(*) FROM users GROUP BY name;\n";
  return {
      {"one byte", "a"},
      {"a few bytes", "hello, hello"},
      {"noise", noise},
      {"text", text},
      {"zeros", std::string(1 << 20, '\0')},
      {"noise then text", noise + text},
      {"text then noise", text + noise},
  };
}

TEST(FindFinalBlock, FindsTheEndOfEveryKindOfStream) {
  for (int level : {0, 1, 6, 12}) {
    for (const auto& [name, data] : inputs()) {
      SCOPED_TRACE(testing::Message() << name << ", level " << level);
      libdeflate_compressor* c = libdeflate_alloc_compressor(level);
      std::vector<uint8_t> z(libdeflate_deflate_compress_bound(c, data.size()));
      const std::size_t n = libdeflate_deflate_compress(c, data.data(), data.size(), z.data(), z.size());
      libdeflate_free_compressor(c);
      ASSERT_GT(n, 0u);
      std::size_t start = 0, end = 0;
      ASSERT_TRUE(FindFinalBlock(z.data(), n, &start, &end));
      EXPECT_LT(start, end);
      EXPECT_EQ((end + 7) / 8, n);  // only padding after the final block
      // The final block's first bit is BFINAL.
      EXPECT_EQ((z[start / 8] >> (start % 8)) & 1, 1);
    }
  }
}

TEST(FindFinalBlock, RefusesWhatIsNotDeflate) {
  const std::vector<std::vector<uint8_t>> bad = {
      {0x07},                    // block type 3
      {0x00, 0x01, 0x00, 0x00},  // stored block whose NLEN is not ~LEN
      {0x05, 0xff, 0xff, 0xff},  // dynamic block with nonsense code lengths
      {},
  };
  for (const auto& b : bad) {
    std::size_t start = 0, end = 0;
    EXPECT_FALSE(FindFinalBlock(b.data(), b.size(), &start, &end));
  }
}

TEST(PartedDeflate, TwoPartsDecodeToTheInputAtEverySplit) {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  for (const auto& [name, data] : inputs()) {
    if (data.size() < 2) continue;
    for (std::size_t split : {std::size_t{1}, data.size() / 3, data.size() / 2, data.size() - 1}) {
      SCOPED_TRACE(testing::Message() << name << " split at " << split);
      PartedDeflate job(reinterpret_cast<const uint8_t*>(data.data()), data.size(), {split}, 6);
      std::thread second([&] { job.Work(); });
      job.Work();
      second.join();
      std::string z;
      ASSERT_TRUE(job.Join(z));
      std::string back(data.size(), '\0');
      std::size_t got = 0;
      ASSERT_EQ(libdeflate_zlib_decompress(d, z.data(), z.size(), back.data(), back.size(), &got),
                LIBDEFLATE_SUCCESS);
      ASSERT_EQ(got, data.size());
      EXPECT_TRUE(back == data);
    }
  }
  libdeflate_free_decompressor(d);
}

// Several parts, compressed by three threads at once while `fill` writes each part's data just
// before it is taken, decode to the input; cuts outside the data or out of order are dropped.
TEST(PartedDeflate, ManyPartsFromManyThreadsDecodeToTheInput) {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  for (const auto& [name, data] : inputs()) {
    const std::size_t n = data.size();
    for (const std::vector<std::size_t>& cuts : std::vector<std::vector<std::size_t>>{
             {}, {n / 4, n / 2, 3 * n / 4}, {1, 2, 3, n - 1}, {n / 2, n / 3, 0, n, n + 5}}) {
      SCOPED_TRACE(testing::Message() << name << ", " << cuts.size() << " cuts");
      std::string buf(n, '\0');
      PartedDeflate job(reinterpret_cast<const uint8_t*>(buf.data()), n, cuts, 6,
                        [&](std::size_t from, std::size_t to) {
                          std::copy(data.begin() + from, data.begin() + to, buf.begin() + from);
                        });
      std::thread a([&] { job.Work(); }), b([&] { job.Work(); });
      job.Work();
      a.join();
      b.join();
      std::string z = "ahead";
      ASSERT_TRUE(job.Join(z));
      ASSERT_EQ(z.substr(0, 5), "ahead");
      z.erase(0, 5);
      EXPECT_LE(z.size(), job.JoinedSize());
      std::string back(n, '\0');
      std::size_t got = 0;
      ASSERT_EQ(libdeflate_zlib_decompress(d, z.data(), z.size(), back.data(), back.size(), &got),
                LIBDEFLATE_SUCCESS);
      ASSERT_EQ(got, n);
      EXPECT_TRUE(back == data);
    }
  }
  libdeflate_free_decompressor(d);
}

}  // namespace
}  // namespace screenshot
