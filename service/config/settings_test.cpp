#include "config/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/config.h"
#include "config/dotenv_testing.h"

namespace config {
namespace {

using testing::ScopedEnv;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t modeOf(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(ParseSettingsTest, ReadsEachFormAndReportsBrokenLinesByNumber) {
  ParsedSettings p = ParseSettings(
      "# comment\n"
      "OPENAI_MODEL=gpt-4o  # the one I use\n"
      "export OPENAI_BASE_URL = 'http://h/v1#frag'\n"
      "BROKEN LINE=1\n"
      "ANSWER_LANGUAGE=\"Deutsch \\\"de\\\" \\$HOME\"\r\n"
      "UNTERMINATED=\"abc\n"
      "NO_EQUALS\n"
      "\n"
      "MAX_TOKENS: 500\n");
  ASSERT_EQ(p.Lines.size(), 9u);
  EXPECT_EQ(p.Lines[1].Key, "OPENAI_MODEL");
  EXPECT_EQ(p.Lines[1].Value, "gpt-4o");
  EXPECT_EQ(p.Lines[2].Value, "http://h/v1#frag");
  EXPECT_EQ(p.Lines[4].Value, "Deutsch \"de\" $HOME");
  EXPECT_EQ(p.Lines[8].Key, "MAX_TOKENS");
  EXPECT_EQ(p.Lines[8].Value, "500");
  // Broken lines are kept verbatim, not settings, and each is named by its number.
  ASSERT_EQ(p.Errors.size(), 3u);
  EXPECT_EQ(p.Errors[0].Line, 4);
  EXPECT_EQ(p.Errors[1].Line, 6);
  EXPECT_EQ(p.Errors[2].Line, 7);
  EXPECT_EQ(p.Lines[3].Raw, "BROKEN LINE=1");
  EXPECT_TRUE(p.Lines[3].Key.empty());
  EXPECT_NE(p.Errors[0].Text.find("строка 4"), std::string::npos) << p.Errors[0].Text;
}

TEST(ParseSettingsTest, WrittenLinesReadBackUnchanged) {
  for (const char* v : {"", "plain", "sk-abc_123", "a b", "with \"quotes\"", "back\\slash",
                        "$NOT_EXPANDED", "#hash", "trailing ", "'single'", "русский"}) {
    std::string line = FormatSettingLine("K", v);
    ParsedSettings p = ParseSettings(line + "\n");
    ASSERT_EQ(p.Lines.size(), 1u) << line;
    EXPECT_TRUE(p.Errors.empty()) << line;
    EXPECT_EQ(p.Lines[0].Value, v) << line;
  }
}

TEST(ValidateSettingTest, BadInputGetsAClearErrorGoodInputPasses) {
  struct Case {
    const char* key;
    std::string value;
    const char* wantInError;  // nullptr: accepted
  } cases[] = {
      {"OPENAI_API_KEY", "sk-proj-AbC_123", nullptr},
      {"OPENAI_API_KEY", "sk-abc\n", "переводы строк"},
      {"OPENAI_API_KEY", "sk-\x01" "abc", "управляющие"},
      {"OPENAI_API_KEY", "sk abc", "пробелы"},
      {"OPENAI_BASE_URL", "", nullptr},
      {"OPENAI_BASE_URL", "https://api.example.com/v1", nullptr},
      {"OPENAI_BASE_URL", "HTTP://127.0.0.1:8080/v1", nullptr},
      {"OPENAI_BASE_URL", "api.example.com/v1", "должен начинаться со схемы"},
      {"OPENAI_BASE_URL", "ftp://api.example.com/v1", "схема «ftp» не подходит"},
      {"OPENAI_BASE_URL", "file:///etc/passwd", "схема «file» не подходит"},
      {"OPENAI_BASE_URL", "https:///v1", "без адреса сервера"},
      {"SOCKS5_PROXY_URL", "socks5://u:p@127.0.0.1:1080", nullptr},
      {"SOCKS5_PROXY_URL", "http://127.0.0.1:1080", "схема «http» не подходит"},
      {"SOCKS5_PROXY_ENABLED", "true", nullptr},
      {"SOCKS5_PROXY_ENABLED", "yes", "true или false"},
      {"MAX_TOKENS", "-5", "не меньше 0"},
      {"SCREENSHOT_AREA", "monitor", nullptr},
      {"SCREENSHOT_AREA", "everything", "desktop, monitor или window"},
      {"PROFILE", "acme-2026", nullptr},
      {"PROFILE", "../etc", "«..»"},
      {"PROFILE", "a/b", "«/»"},
      {"OPENAI_MODEL", "gpt\n4o", "переводы строк"},
      {"OPENAI_MODEL", "\xff\xfe", "UTF-8"},
      {"OPENAI_MODEL", std::string(5000, 'm'), "длиннее"},
      {"lower_case", "x", "только A-Z"},
      {"BAD=KEY", "x", "только A-Z"},
  };
  for (const Case& c : cases) {
    base::Error err = ValidateSetting(c.key, c.value);
    if (!c.wantInError) {
      EXPECT_FALSE(err) << c.key << "=" << c.value << ": " << err.message();
    } else {
      ASSERT_TRUE(err) << c.key << "=" << c.value;
      EXPECT_NE(err.message().find(c.wantInError), std::string::npos)
          << c.key << ": " << err.message();
    }
  }
}

class SettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("quorvel_settings_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    env_.Set("XDG_CONFIG_HOME", (dir_ / "xdg").c_str());
    ResetLayersForTesting();
  }
  void TearDown() override {
    ResetLayersForTesting();
    fs::remove_all(dir_);
  }
  fs::path file() const { return dir_ / "xdg" / "quorvel" / "settings.env"; }
  void writeFile(const std::string& text) {
    fs::create_directories(file().parent_path());
    std::ofstream(file()) << text;
  }

  ScopedEnv env_{"XDG_CONFIG_HOME", "OPENAI_MODEL", "OPENAI_API_KEY", "OPENAI_BASE_URL",
                 "MAX_TOKENS", "DEBUG_MODE", "QV_T_UNKNOWN"};
  fs::path dir_;
};

TEST_F(SettingsStoreTest, PrecedenceEnvironmentSettingsDotenvDefault) {
  writeFile("OPENAI_MODEL=from-settings\nOPENAI_API_KEY=sk-settings\nbroken line\n"
            "MAX_TOKENS=7\n");
  env_.Set("OPENAI_MODEL", "from-env");
  LoadLayers({{"OPENAI_MODEL", "from-dotenv"},
              {"OPENAI_API_KEY", "sk-dotenv"},
              {"OPENAI_BASE_URL", "http://dotenv/v1"}});
  struct Want {
    const char* key;
    std::optional<std::string> value;
    Source from;
  } wants[] = {
      {"OPENAI_MODEL", "from-env", Source::Environment},
      {"OPENAI_API_KEY", "sk-settings", Source::SettingsFile},
      {"MAX_TOKENS", "7", Source::SettingsFile},  // read past the broken line
      {"OPENAI_BASE_URL", "http://dotenv/v1", Source::Dotenv},
      {"DEBUG_MODE", std::nullopt, Source::Default},
  };
  for (const Want& w : wants) {
    Lookup got = LookupSetting(w.key);
    EXPECT_EQ(got.Value, w.value) << w.key;
    EXPECT_EQ(got.From, w.from) << w.key;
  }
  // Code that reads the environment directly sees the same winners at start-up.
  EXPECT_STREQ(std::getenv("OPENAI_API_KEY"), "sk-settings");
  EXPECT_STREQ(std::getenv("OPENAI_BASE_URL"), "http://dotenv/v1");
  ASSERT_EQ(CurrentSettingsIssues().size(), 1u);
  EXPECT_EQ(CurrentSettingsIssues()[0].Line, 3);
}

TEST_F(SettingsStoreTest, SaveWritesOnlyChangedKeysPrivatelyAndAppliesAtOnce) {
  writeFile("# mine\nOPENAI_MODEL=old\nQV_T_UNKNOWN=keep me\nnot a statement\nMAX_TOKENS=7\n");
  fs::permissions(file().parent_path(), fs::perms(0755));
  LoadLayers({});
  InitializeWith(FromEnvironment());
  ReportUnknownSettings();
  EXPECT_EQ(Get()->Model, "old");
  auto before = Get();

  ASSERT_FALSE(SaveSettings({{"OPENAI_MODEL", "new"},
                             {"OPENAI_API_KEY", "sk-new"},
                             {"MAX_TOKENS", std::nullopt}}));
  EXPECT_EQ(slurp(file()),
            "# mine\nOPENAI_MODEL=new\nQV_T_UNKNOWN=keep me\nnot a statement\n"
            "OPENAI_API_KEY=sk-new\n");
  EXPECT_EQ(modeOf(file()), 0600u);
  EXPECT_EQ(modeOf(file().parent_path()), 0700u);
  // The next reader sees the change; one that took the configuration before keeps its own.
  EXPECT_EQ(Get()->Model, "new");
  EXPECT_EQ(Get()->APIKey, "sk-new");
  EXPECT_EQ(Get()->MaxTokens, 0);
  EXPECT_EQ(before->Model, "old");
  // The unknown key and the broken line are both reported.
  bool unknown = false, broken = false;
  for (const SettingsIssue& i : CurrentSettingsIssues()) {
    unknown = unknown || (i.Line == 3 && i.Text.find("QV_T_UNKNOWN") != std::string::npos);
    broken = broken || i.Line == 4;
  }
  EXPECT_TRUE(unknown);
  EXPECT_TRUE(broken);
  // No temporary file is left beside it.
  int entries = 0;
  for (auto& e : fs::directory_iterator(file().parent_path())) entries += !e.path().empty();
  EXPECT_EQ(entries, 1);
}

TEST_F(SettingsStoreTest, FirstSaveCreatesPrivateFoldersAndOneBadValueWritesNothing) {
  LoadLayers({});
  base::Error err = SaveSettings({{"OPENAI_MODEL", "fine"}, {"OPENAI_API_KEY", "sk\nbad"}});
  ASSERT_TRUE(err);
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(err.message().find("sk\nbad"), std::string::npos) << "the key is never echoed";

  ASSERT_FALSE(SaveSettings({{"OPENAI_MODEL", "fine"}}));
  EXPECT_EQ(slurp(file()), "OPENAI_MODEL=fine\n");
  EXPECT_EQ(modeOf(file()), 0600u);
  EXPECT_EQ(modeOf(file().parent_path()), 0700u);
  EXPECT_EQ(modeOf(file().parent_path().parent_path()), 0700u);
  EXPECT_EQ(LookupSetting("OPENAI_MODEL").From, Source::SettingsFile);

  // Saving what the file already says leaves the file alone.
  std::ofstream(file(), std::ios::app) << "# hand edit\n";
  auto edited = fs::last_write_time(file());
  ASSERT_FALSE(SaveSettings({{"OPENAI_MODEL", "fine"}}));
  EXPECT_EQ(fs::last_write_time(file()), edited);
  // A later save keeps the hand edit.
  ASSERT_FALSE(SaveSettings({{"OPENAI_MODEL", "other"}}));
  EXPECT_EQ(slurp(file()), "OPENAI_MODEL=other\n# hand edit\n");

  // A value edited by hand is taken in by a refresh, and only then.
  std::ofstream(file(), std::ios::app) << "OPENAI_MODEL=by-hand\n";
  InitializeWith(FromEnvironment());
  EXPECT_EQ(Get()->Model, "other");
  RefreshSettings();
  EXPECT_EQ(Get()->Model, "by-hand");
  EXPECT_EQ(LookupSetting("OPENAI_MODEL").From, Source::SettingsFile);
}

TEST_F(SettingsStoreTest, EnvironmentStillWinsOverASavedValue) {
  env_.Set("OPENAI_MODEL", "from-env");
  LoadLayers({});
  ASSERT_FALSE(SaveSettings({{"OPENAI_MODEL", "saved"}}));
  EXPECT_EQ(LookupSetting("OPENAI_MODEL").Value, "from-env");
  EXPECT_EQ(LookupSetting("OPENAI_MODEL").From, Source::Environment);
  EXPECT_EQ(SettingsFileValue("OPENAI_MODEL"), "saved");
}

TEST(ConfigDirTest, XdgWhenAbsoluteElseHome) {
  ScopedEnv env({"XDG_CONFIG_HOME", "HOME"});
  env.Set("HOME", "/home/u");
  EXPECT_EQ(SettingsPath(), "/home/u/.config/quorvel/settings.env");
  env.Set("XDG_CONFIG_HOME", "relative/dir");
  EXPECT_EQ(SettingsPath(), "/home/u/.config/quorvel/settings.env");
  env.Set("XDG_CONFIG_HOME", "/x/cfg/");
  EXPECT_EQ(SettingsPath(), "/x/cfg/quorvel/settings.env");
}

}  // namespace
}  // namespace config
