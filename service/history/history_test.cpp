#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <turbojpeg.h>

#include "history/base64.h"
#include "history/export.h"
#include "history/store.h"
#include "history/thumbnail.h"

namespace history {
namespace {

namespace fs = std::filesystem;

std::string encodeForTest(const std::vector<unsigned char>& rgb, int w, int h) {
  tjhandle t = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(t, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_420, 85, 0);
  std::string s(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(t);
  return s;
}


class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("history_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    path_ = (dir_ / "sub" / "history.db").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<Store> open() {
    Store::Opened o = Store::Open(path_);
    EXPECT_TRUE(o.store) << o.err.message();
    return std::move(o.store);
  }

  static Dialog dialog(int64_t tab, std::string q, std::string a, int64_t at = 1000) {
    Dialog d;
    d.Tab = tab;
    d.QuestionType = "text";
    d.Question = std::move(q);
    d.Answer = std::move(a);
    d.Model = "test-model";
    d.AskedMs = at;
    d.AnsweredMs = at + 500;
    return d;
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(StoreTest, CreatesOwnerOnlyFileAndKeepsSessionsPerTab) {
  auto store = open();
  struct stat st{};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Dialog a = dialog(1, "Что такое индекс?", "B-дерево", 1000);
  Dialog b = dialog(1, "А хеш-индекс?", "Для равенства", 2000);
  Dialog c = dialog(2, "Second tab", "answer", 3000);
  for (Dialog* d : {&a, &b, &c}) ASSERT_FALSE(store->Append(*d));
  EXPECT_EQ(a.SessionId, b.SessionId);
  EXPECT_NE(a.SessionId, c.SessionId);

  auto sessions = store->ListSessions(10);
  ASSERT_TRUE(sessions.ok());
  ASSERT_EQ(sessions->size(), 2u);
  EXPECT_EQ(sessions.value()[0].Id, c.SessionId);  // newest first
  EXPECT_EQ(sessions.value()[1].DialogCount, 2);
  EXPECT_EQ(sessions.value()[1].FirstQuestion, "Что такое индекс?");

  // A restart starts new sessions; a continued one takes the tab's next dialogs.
  store.reset();
  store = open();
  Dialog d = dialog(1, "after restart", "x", 4000);
  ASSERT_FALSE(store->Append(d));
  EXPECT_NE(d.SessionId, a.SessionId);
  store->BindTab(5, a.SessionId);
  Dialog e = dialog(5, "continued", "y", 5000);
  ASSERT_FALSE(store->Append(e));
  EXPECT_EQ(e.SessionId, a.SessionId);
  EXPECT_EQ(store->SessionDialogs(a.SessionId, false)->size(), 3u);

  ASSERT_TRUE(store->DeleteSession(a.SessionId).value());
  EXPECT_FALSE(store->DeleteSession(a.SessionId).value());
  EXPECT_TRUE(store->Search("B-дерево", 10)->empty());
  ASSERT_FALSE(store->DeleteAll());
  EXPECT_TRUE(store->ListSessions(10)->empty());
}

TEST_F(StoreTest, HostileSearchTextGivesResultsOrNothing) {
  auto store = open();
  Dialog d = dialog(1, "How does NEAR work in SQL (joins)?",
                    "Use \"quotes\" and a-b minus; C++ templates * stars");
  ASSERT_FALSE(store->Append(d));
  struct Case {
    const char* text;
    bool found;
  } cases[] = {
      {"NEAR", true},           {"near(", true},          {"\"quotes", true},
      {"\"", false},            {"*", false},             {"-", false},
      {"a-b", true},            {"(joins", true},         {"joins)", true},
      {"NEAR(sql joins)", true}, {"NEAR(sql joins, 2)", false}, {"sql AND OR NOT", false}, {"^templ", true},
      {"C++", true},            {"question:NEAR", false},  {"'; DROP TABLE dialogs; --", false},
      {"", false},              {"   ", false},           {"«—»", false},
      {"templ", true},          {"{", false},             {"]", false},
  };
  for (const Case& c : cases) {
    auto hits = store->Search(c.text, 10);
    ASSERT_TRUE(hits.ok()) << c.text << ": " << hits.error().message();
    EXPECT_EQ(!hits->empty(), c.found) << c.text << " -> " << FtsQuery(c.text);
  }
  std::string huge(100000, 'a');
  huge += " \"(NEAR* -";
  EXPECT_TRUE(store->Search(huge, 10).ok());
  EXPECT_LE(FtsQuery(huge).size(), kMaxSearchBytes + 3 * kMaxSearchTerms);
  // Cut in the middle of a Cyrillic letter: still a valid query.
  std::string cyr;
  while (cyr.size() < kMaxSearchBytes + 1) cyr += "ж";
  EXPECT_TRUE(store->Search(cyr.substr(1), 10).ok());
  EXPECT_TRUE(store->SearchDialogs("\"unbalanced", 10).ok());

  auto hits = store->Search("quotes", 10);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_NE(hits->front().AnswerMarked.find(std::string{kMarkOpen} + "quotes" + kMarkClose),
            std::string::npos);
  EXPECT_EQ(store->Search("ТЕМПЛЕЙТ", 10)->size(), 0u);
}

TEST_F(StoreTest, DamagedFileIsSetAsideAndAFreshOneUsed) {
  fs::create_directories(fs::path(path_).parent_path());
  {
    std::ofstream f(path_, std::ios::binary);
    std::mt19937 rng(7);
    for (int i = 0; i < 70000; ++i) f.put(static_cast<char>(rng()));
  }
  Store::Opened o = Store::Open(path_);
  ASSERT_TRUE(o.store) << o.err.message();
  ASSERT_FALSE(o.setAside.empty());
  EXPECT_TRUE(fs::exists(o.setAside));
  EXPECT_EQ(fs::file_size(o.setAside), 70000u);
  Dialog d = dialog(1, "q", "a");
  EXPECT_FALSE(o.store->Append(d));
}

TEST(Thumbnail, ShrinksAScreenshotToAFewTensOfKB) {
  // A real JPEG made by the same library the screenshot pipeline uses.
  const int w = 1920, h = 1080;
  std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<unsigned char>((i * 7) ^ (i >> 9));
  std::string jpeg = MakeThumbnail(EncodeBase64("not a jpeg"));
  EXPECT_TRUE(jpeg.empty());
  std::string big;
  big = encodeForTest(rgb, w, h);
  ASSERT_FALSE(big.empty());
  std::string thumb = MakeThumbnail(EncodeBase64(big));
  ASSERT_GT(thumb.size(), 100u);
  EXPECT_LT(thumb.size(), 80u * 1024);
  EXPECT_EQ(static_cast<unsigned char>(thumb[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(thumb[1]), 0xD8);
}

TEST(Export, MarkdownQuotesTheQuestionAndKeepsTheAnswer) {
  Session s;
  s.Id = 3;
  s.Tab = 1;
  s.StartedMs = 1700000000000;
  Dialog d;
  d.QuestionType = "voice";
  d.Source = "microphone";
  d.Question = "# not a heading\nsecond line";
  d.Answer = "```sql\nSELECT 1;\n```";
  d.Model = "m1";
  d.AskedMs = s.StartedMs;
  d.AnsweredMs = s.StartedMs + 1000;
  std::string md = SessionMarkdown(s, {d});
  EXPECT_NE(md.find("> # not a heading\n> second line"), std::string::npos) << md;
  EXPECT_NE(md.find("```sql\nSELECT 1;\n```"), std::string::npos);
  EXPECT_NE(md.find("модель m1"), std::string::npos);
  auto j = SessionExportJson(s, {d});
  EXPECT_EQ(j["dialogs"][0]["source"], "microphone");
  EXPECT_EQ(j["session"]["id"], 3);
}

}  // namespace

}  // namespace history

