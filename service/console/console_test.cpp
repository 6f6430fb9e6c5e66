#include "console/console.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "config/config.h"

namespace console {
namespace {

std::string capture(const std::function<void()>& f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

TEST(ConsoleTest, StampAndDebugFlag) {
  config::Config cfg;
  config::InitializeWith(cfg);
  std::string out = capture([] {
    CleanPrint("plain");
    CleanPrint("not debug", false);
    CleanPrint("hidden", true);
  });
  EXPECT_TRUE(std::regex_match(
      out, std::regex(R"(\[\d\d:\d\d:\d\d\] plain\n\[\d\d:\d\d:\d\d\] not debug\n)")))
      << out;
  cfg.DebugMode = true;
  config::InitializeWith(cfg);
  EXPECT_NE(capture([] { CleanPrint("shown", true); }).find("] shown\n"), std::string::npos);
}

TEST(ConsoleTest, QuestionBanners) {
  struct Case {
    const char *type, *question, *want;
  } cases[] = {
      {"voice", "как дела", "🎤 НОВЫЙ ГОЛОСОВОЙ ВОПРОС: как дела"},
      {"text", "", "📝 НОВЫЙ ТЕКСТОВЫЙ ВОПРОС:"},
      {"design", "",
       "🏗️ НОВЫЙ ВОПРОС ПО СИСТЕМНОМУ ДИЗАЙНУ - "
       "СКРИНШОТ"},
      {"voice_design", "", "❓ voice_design"},
      {"SQL", "q", "❓ SQL q"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuestionBanner(c.type, c.question), c.want);
  std::string out = capture([] { HighlightQuestionType("voice", "вопрос"); });
  EXPECT_NE(out.find("] \033[1;43m\033[30m\033[1m🎤 НОВЫЙ ГОЛОСОВОЙ ВОПРОС: вопрос\033[0m\n"),
            std::string::npos);
}

TEST(ConsoleTest, TextFromOutsideCannotSteerTheTerminal) {
  config::InitializeWith(config::Config{});
  std::string out = capture([] {
    CleanPrint("q: \x1b]0;owned\x07 \x1b[2J");
    SafePrint("chunk \x1b[31mred\n");
    HighlightQuestionType("text", "hi\x1b[0m\x1b[2J");
  });
  EXPECT_NE(out.find("] q: ␛]0;owned␇ ␛[2J\n"), std::string::npos) << out;
  EXPECT_NE(out.find("chunk ␛[31mred\n"), std::string::npos) << out;
  // Our own colour codes stay; the question's are shown, not obeyed.
  EXPECT_NE(out.find("] \033[1;43m\033[30m\033[1m📝 НОВЫЙ ТЕКСТОВЫЙ ВОПРОС: hi␛[0m␛[2J\033[0m\n"),
            std::string::npos)
      << out;
}

TEST(ConsoleTest, FixedBoxes) {
  std::string help = HelpText();
  EXPECT_TRUE(help.starts_with("\n╔═"));
  EXPECT_TRUE(help.ends_with("═╝\n"));
  EXPECT_NE(help.find("\n🛠️  УПРАВЛЕНИЕ:\n"), std::string::npos);
  std::string status = StatusText(false, false, false, true, 0, 0, "", "", false);
  EXPECT_NE(status.find("🎤 Запись: false\n🤖 Генерация: false\n⌨️  Текстовый "
                        "ввод: "
                        "false\n"
                        "🔥 Горячие клавиши: true\n📝 Размер контекста: 0 символов\n"
                        "💬 История сообщений: 0\n"),
            std::string::npos);
  EXPECT_NE(status.find("   - Модель: \n"), std::string::npos);
}

TEST(ConsoleTest, ConcurrentPrintersNeverMixLines) {
  config::InitializeWith(config::Config{});
  std::string out = capture([] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
      threads.emplace_back([t] {
        for (int i = 0; i < 200; i++) CleanPrint(std::string(300, static_cast<char>('a' + t)));
      });
    }
    for (auto& th : threads) th.join();
  });
  std::regex line(R"(\[\d\d:\d\d:\d\d\] (a+|b+|c+|d+))");
  size_t count = 0, start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1, count++) {
    std::string l = out.substr(start, nl - start);
    ASSERT_TRUE(std::regex_match(l, line)) << l.substr(0, 80);
    ASSERT_EQ(l.size(), 11u + 300u);
  }
  EXPECT_EQ(count, 800u);
}

}  // namespace
}  // namespace console
