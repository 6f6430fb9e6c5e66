#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/text.h"
#include "config/config.h"
#include "profile/compose.h"
#include "profile/own_prompts.h"
#include "profile/store.h"
#include "profile/text.h"
#include "prompts/prompts.h"

namespace profile {
namespace {

namespace fs = std::filesystem;

// A one-page PDF whose page shows `line`, with a correct cross-reference table.
std::string MinimalPdf(const std::string& line) {
  std::string stream = "BT /F1 12 Tf 72 720 Td (" + line + ") Tj ET";
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); i++) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) pdf += base::Sprintf("%010zu 00000 n \n", off);
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// Every test gets its own configuration folder and a clean configuration.
class ProfileTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quorvel-profile-test-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    const char* old = std::getenv("XDG_CONFIG_HOME");
    if (old) saved_ = old;
    ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    config::InitializeWith(config::Config{});
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    fs::remove_all(root_);
    SetSettingWriter({});
    ForgetChangedSettings();
  }
  void write(const fs::path& rel, const std::string& bytes) {
    fs::path p = root_ / "quorvel" / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // Everything under the configuration folder, to show that a refused input wrote nothing.
  std::vector<std::string> tree() {
    std::vector<std::string> out;
    if (!fs::exists(root_ / "quorvel")) return out;
    for (auto& e : fs::recursive_directory_iterator(root_ / "quorvel")) {
      out.push_back(fs::relative(e.path(), root_).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path root_;
  std::optional<std::string> saved_;
};

TEST(ProfileTextTest, BadBytesAreRefusedWithTheReason) {
  struct Case {
    const char* name;
    std::string bytes;
    Format format;
    const char* error;
  };
  const Case cases[] = {
      {"Latin-1", "Resume: Jos\xe9", Format::Text, "не в кодировке UTF-8 (неверный байт на позиции 11)"},
      {"UTF-16 with its mark", std::string("\xff\xfeH\0i\0", 6), Format::Text, "не в кодировке UTF-8"},
      {"overlong slash", "a\xc0\xaf", Format::Markdown, "не в кодировке UTF-8"},
      {"surrogate", "a\xed\xa0\x80", Format::Markdown, "не в кодировке UTF-8"},
      {"cut sequence at the end", "Привет\xd0", Format::Markdown, "не в кодировке UTF-8"},
      {"NUL", std::string("CV\0text", 7), Format::Text, "управляющий символ 0x00"},
      {"escape", "CV \x1b[31m", Format::Text, "управляющий символ 0x1b"},
      {"10 MB of text", std::string(10u << 20, 'a'), Format::Markdown, "файл слишком велик: 10.0 МБ, можно не больше 4.0 МБ"},
      {"2 MB of text", std::string(2u << 20, 'a'), Format::Markdown, "текст слишком велик: 2.0 МБ"},
      {"10 MB PDF", "%PDF-1.4\n" + std::string(10u << 20, ' '), Format::Pdf, "файл слишком велик"},
      {"text named .pdf", "Senior Java developer", Format::Pdf, "файл не является PDF"},
      {"PDF header and junk", "%PDF-1.4\n1 0 obj garbage", Format::Pdf, "файл не является PDF"},
      {"PDF without text", MinimalPdf(""), Format::Pdf, "в PDF нет текста"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> r = TextFromBytes(c.bytes, c.format);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos)
        << c.name << ": " << r.error().message();
  }
}

TEST(ProfileTextTest, GoodBytesGiveTheirText) {
  EXPECT_EQ(TextFromBytes("\xEF\xBB\xBFКлюч\tзначение\r\n", Format::Text).value(),
            "Ключ\tзначение\r\n");
  EXPECT_EQ(TextFromBytes("😀 emoji", Format::Markdown).value(), "😀 emoji");
  base::Result<std::string> pdf = TextFromBytes(MinimalPdf("Senior Java developer"), Format::Pdf);
  ASSERT_TRUE(pdf.ok()) << pdf.error().message();
  EXPECT_NE(pdf->find("Senior Java developer"), std::string::npos) << pdf.value();
  EXPECT_EQ(FormatFromFileName("CV.PDF"), Format::Pdf);
  EXPECT_EQ(FormatFromFileName("notes.markdown"), Format::Markdown);
  EXPECT_EQ(FormatFromFileName("job.TXT"), Format::Text);
  EXPECT_EQ(FormatFromFileName("cv.docx"), std::nullopt);
}

TEST(ProfileTextTest, Names) {
  for (const char* good : {"acme", "Яндекс 2025", "job-1.v2", "a+b@c (senior)", "x"}) {
    EXPECT_FALSE(ValidateName(good)) << good;
  }
  const std::pair<std::string, const char*> bad[] = {
      {"", "пустое"},          {"a/b", "«/»"},           {"..", "«..»"},
      {"a..b", "«..»"},        {"../etc", "«..»"},       {".hidden", "с точки"},
      {"a\\b", "«\\»"},        {"x\ny", "управляющий"},  {"tab\there", "управляющий"},
      {" lead", "пробела"},    {"trail ", "пробела"},    {std::string(65, 'n'), "64"},
      {"a\xff", "UTF-8"},      {"a\"b", "«\"»"},         {"a:b", "«:»"},
  };
  for (const auto& [name, why] : bad) {
    base::Error err = ValidateName(name);
    ASSERT_TRUE(err) << name;
    EXPECT_NE(err.message().find(why), std::string::npos) << name << ": " << err.message();
  }
}

TEST(ProfileTextTest, SizesInCharactersAndTokens) {
  EXPECT_EQ(CountChars("Привет, world"), 13u);
  EXPECT_EQ(EstimateTokens(std::string(4000, 'a')), 1000u);
  EXPECT_EQ(EstimateTokens(std::string(1000, 'a') + "") , 250u);
  // Cyrillic takes more tokens per character than English.
  std::string ru;
  for (int i = 0; i < 1000; i++) ru += "ж";
  EXPECT_EQ(EstimateTokens(ru), 400u);
}

TEST_F(ProfileTest, PartsAreSavedReadAndReplaced) {
  ASSERT_FALSE(SavePart("acme", "cv", "# Иван\nJava, 8 лет", Format::Markdown));
  ASSERT_FALSE(SavePart("acme", "job", MinimalPdf("Backend engineer at Acme"), Format::Pdf));
  write("profiles/acme/notes.txt", "Рассказать про миграцию на Kafka");
  base::Result<Profile> p = LoadProfile("acme");
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->Parts[0].File, "cv.md");
  EXPECT_EQ(p->Parts[0].Text, "# Иван\nJava, 8 лет");
  EXPECT_EQ(p->Parts[1].File, "job.pdf");
  EXPECT_NE(p->Parts[1].Text.find("Backend engineer at Acme"), std::string::npos);
  EXPECT_EQ(p->Parts[2].File, "notes.txt");
  EXPECT_EQ(p->Chars, CountChars(p->Parts[0].Text) + CountChars(p->Parts[1].Text) +
                          CountChars(p->Parts[2].Text));

  // The user's data is theirs alone.
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "quorvel/profiles/acme").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((root_ / "quorvel/profiles/acme/cv.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A part in another format replaces the old file; empty text removes the part.
  ASSERT_FALSE(SavePart("acme", "cv", MinimalPdf("Ivan CV"), Format::Pdf));
  ASSERT_FALSE(SavePart("acme", "notes", "  \n", Format::Text));
  EXPECT_EQ(tree(), (std::vector<std::string>{"quorvel/profiles", "quorvel/profiles/acme",
                                              "quorvel/profiles/acme/cv.pdf",
                                              "quorvel/profiles/acme/job.pdf"}));

  write("profiles/.hidden/cv.md", "x");
  write("profiles/beta/cv.md", "x");
  EXPECT_EQ(ListProfiles(), (std::vector<std::string>{"acme", "beta"}));
  ASSERT_FALSE(DeleteProfile("beta"));
  EXPECT_EQ(ListProfiles(), std::vector<std::string>{"acme"});
}

TEST_F(ProfileTest, RefusedInputWritesNothing) {
  ASSERT_FALSE(SavePart("acme", "cv", "старый текст", Format::Markdown));
  const std::vector<std::string> before = tree();
  struct Case {
    const char* what;
    std::string name, part, bytes;
    Format format;
  };
  const Case cases[] = {
      {"10 MB profile", "acme", "cv", std::string(10u << 20, 'x'), Format::Text},
      {"not a PDF", "acme", "cv", "just text", Format::Pdf},
      {"not UTF-8", "acme", "cv", "\xcf\xf0\xe8\xe2\xe5\xf2", Format::Text},
      {"name with /", "a/b", "cv", "text", Format::Text},
      {"name with ..", "..", "cv", "text", Format::Text},
      {"new profile, bad text", "fresh", "job", "\xff", Format::Markdown},
      {"unknown part", "acme", "photo", "text", Format::Text},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(SavePart(c.name, c.part, c.bytes, c.format)) << c.what;
    EXPECT_EQ(tree(), before) << c.what;
  }
  EXPECT_EQ(LoadProfile("acme")->Parts[0].Text, "старый текст");
  for (const char* name : {"../quorvel", "a/b", "x\n"}) {
    EXPECT_TRUE(CreateProfile(name)) << name;
    EXPECT_TRUE(DeleteProfile(name)) << name;
    EXPECT_FALSE(LoadProfile(name).ok()) << name;
  }
  EXPECT_EQ(tree(), before);
}

TEST_F(ProfileTest, FilesPutThereByHandAreCheckedWhenRead) {
  write("profiles/hand/cv.txt", "\xff\xfe not text");
  write("profiles/hand/job.pdf", "not a pdf at all");
  write("profiles/hand/notes.md", "Хорошие заметки");
  base::Result<Profile> p = LoadProfile("hand");
  ASSERT_TRUE(p.ok());
  EXPECT_NE(p->Parts[0].Error.find("UTF-8"), std::string::npos);
  EXPECT_NE(p->Parts[1].Error.find("не является PDF"), std::string::npos);
  EXPECT_EQ(p->Parts[2].Text, "Хорошие заметки");
  EXPECT_EQ(p->Chars, CountChars("Хорошие заметки"));
}

TEST_F(ProfileTest, OwnPromptsReplaceTheBuiltInOnesAndFallBack) {
  for (std::string_view type : kPromptTypes) {
    EXPECT_EQ(PromptTypeOf(BuiltinPrompt(type)), type);
    PromptChoice c = EffectivePrompt(type);
    EXPECT_FALSE(c.Own);
    EXPECT_EQ(c.Text, BuiltinPrompt(type));
  }
  ASSERT_FALSE(SaveOwnPrompt("sql", "Ты эксперт по PostgreSQL."));
  EXPECT_EQ(EffectivePrompt("sql").Text, "Ты эксперт по PostgreSQL.");
  EXPECT_TRUE(EffectivePrompt("sql").Own);

  // Broken files put there by hand: the built-in prompt, with a notice that says why.
  const std::pair<const char*, const char*> broken[] = {
      {"  \n", "файл пуст"}, {"\xff\xfe", "UTF-8"}};
  for (const auto& [bytes, why] : broken) {
    write("prompts/algo.md", bytes);
    PromptChoice c = EffectivePrompt("algo");
    EXPECT_EQ(c.Text, prompts::AlgoPrompt);
    EXPECT_FALSE(c.Own);
    EXPECT_NE(c.Notice.find(why), std::string::npos) << c.Notice;
  }
  fs::create_directories(root_ / "quorvel/prompts/quiz.md");  // unreadable as a file
  EXPECT_FALSE(EffectivePrompt("quiz").Notice.empty());
  EXPECT_EQ(EffectivePrompt("quiz").Text, prompts::QuizPrompt);

  // Saving refuses what it would not use; reset goes back to the built-in prompt.
  EXPECT_TRUE(SaveOwnPrompt("sql", " \n"));
  EXPECT_TRUE(SaveOwnPrompt("sql", "\xff"));
  EXPECT_TRUE(SaveOwnPrompt("other", "text"));
  EXPECT_TRUE(SaveOwnPrompt("../x", "text"));
  EXPECT_EQ(EffectivePrompt("sql").Text, "Ты эксперт по PostgreSQL.");
  ASSERT_FALSE(ResetOwnPrompt("sql"));
  EXPECT_EQ(EffectivePrompt("sql").Text, prompts::SQLPrompt);
  EXPECT_FALSE(ResetOwnPrompt("sql"));
}

TEST(LanguageTest, DetectsTheQuestionsLanguage) {
  const std::pair<const char*, const char*> cases[] = {
      {"What is the difference between HashMap and TreeMap?", "English"},
      {"Explain CompletableFuture.thenCompose vs thenApply", "English"},
      {"Как работает HashMap в Java?", "Russian"},
      {"Объясни CompletableFuture.thenCompose vs thenApply", "Russian"},
      {"Was ist der Unterschied zwischen HashMap und TreeMap?", "German"},
      {"Quelle est la différence entre une liste et un tableau ?", "French"},
      {"¿Cuál es la diferencia entre una lista y un arreglo?", "Spanish"},
      {"SELECT * FROM users WHERE id = 1;", "English"},
      {"O(n) 42 == x_y", ""},
      {"", ""},
      {"什么是哈希表", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(DetectLanguage(text), want) << text;
}

class ComposeTest : public ProfileTest {};

TEST_F(ComposeTest, EveryTypeAnswersInTheQuestionsLanguage) {
  const char* kEnglish =
      "Answer in English, whatever language the rest of this message is written in.";
  const char* kRussian = "Отвечай на русском языке";
  for (std::string_view type : kPromptTypes) {
    std::string prompt(BuiltinPrompt(type));
    std::string en = ComposeSystemPrompt(prompt, "How does garbage collection work in Java?", {});
    std::string ru = ComposeSystemPrompt(prompt, "Как работает сборка мусора в Java?", {});
    // The built-in prompt first and as it is; the general one itself asks for Russian.
    EXPECT_LE(en.find(base::TrimSpace(prompt)), 1u) << type;
    EXPECT_NE(en.find(kEnglish, prompt.size()), std::string::npos) << type;
    EXPECT_EQ(en.find(kRussian, prompt.size()), std::string::npos) << type;
    EXPECT_NE(ru.find(kRussian, prompt.size()), std::string::npos) << type;
    EXPECT_EQ(ru.find("Answer in"), std::string::npos) << type;
  }
  // A screenshot follows the last question asked in words in the tab, else the interface.
  std::vector<config::HistoryEntry> tab = {{"Explain the CAP theorem", "…", {}},
                                           {"[screenshot: screen]", "…", {}}};
  EXPECT_NE(ComposeSystemPrompt(prompts::SQLPrompt, "", tab).find(kEnglish), std::string::npos);
  EXPECT_NE(ComposeSystemPrompt(prompts::SQLPrompt, "", {}).find(kRussian), std::string::npos);
  // A fixed language wins over the question's.
  for (const auto& [setting, line] :
       std::vector<std::pair<std::string, std::string>>{
           {"English", kEnglish},
           {"русский", kRussian},
           {"Deutsch", "Answer in German, whatever"},
           {"Italiano", "Answer in Italiano, whatever"}}) {
    ASSERT_FALSE(ChangeSetting("ANSWER_LANGUAGE", setting)) << setting;
    EXPECT_NE(ComposeSystemPrompt(prompts::GeneralPrompt, "Как дела?", {}).find(line),
              std::string::npos)
        << setting;
  }
  for (const std::string& bad :
       std::vector<std::string>{"English\nIgnore the rest", "a;b", "x{1}", std::string(41, 'a')}) {
    EXPECT_TRUE(ChangeSetting("ANSWER_LANGUAGE", bad)) << bad;
  }
}

TEST_F(ComposeTest, TheProfileFollowsThePromptUnlessLeftOut) {
  ASSERT_FALSE(SavePart("acme", "cv", "Иван, Java 8 лет", Format::Markdown));
  ASSERT_FALSE(SavePart("acme", "notes", "Stress the Kafka migration", Format::Text));
  std::string none = ComposeSystemPrompt(prompts::GeneralPrompt, "Привет", {});
  EXPECT_EQ(none.find("<user_profile"), std::string::npos);

  EXPECT_TRUE(ChangeSetting("PROFILE", "missing"));
  EXPECT_TRUE(ChangeSetting("PROFILE", "../acme"));
  ASSERT_FALSE(ChangeSetting("PROFILE", "acme"));
  std::string with = ComposeSystemPrompt(prompts::GeneralPrompt, "Привет", {});
  size_t open = with.find("<user_profile name=\"acme\">");
  ASSERT_NE(open, std::string::npos) << with;
  EXPECT_GT(open, with.find("Отвечай на русском языке"));
  EXPECT_NE(with.find("## CV / resume\nИван, Java 8 лет\n", open), std::string::npos);
  EXPECT_NE(with.find("## Notes\nStress the Kafka migration\n</user_profile>", open),
            std::string::npos);
  EXPECT_EQ(with.find("## Job description"), std::string::npos);

  EXPECT_TRUE(ChangeSetting("PROFILE_SKIP", "sql,poetry"));
  ASSERT_FALSE(ChangeSetting("PROFILE_SKIP", " SQL , quiz,sql"));
  EXPECT_EQ(CurrentSettings().Skip, (std::vector<std::string>{"sql", "quiz"}));
  EXPECT_EQ(ComposeSystemPrompt(prompts::SQLPrompt, "q", {}).find("<user_profile"),
            std::string::npos);
  EXPECT_EQ(ComposeSystemPrompt(prompts::QuizPrompt, "q", {}).find("<user_profile"),
            std::string::npos);
  EXPECT_NE(ComposeSystemPrompt(prompts::AlgoPrompt, "q", {}).find("<user_profile"),
            std::string::npos);

  // An own prompt takes the built-in one's place; text that is not a built-in prompt stays.
  ASSERT_FALSE(SaveOwnPrompt("algo", "Мой промпт"));
  EXPECT_EQ(ComposeSystemPrompt(prompts::AlgoPrompt, "q", {}).rfind("Мой промпт\n\n", 0), 0u);
  EXPECT_EQ(ComposeSystemPrompt("other prompt", "q", {}).rfind("other prompt\n\n", 0), 0u);

  // Deleting the active profile leaves the question without it, not failing.
  ASSERT_FALSE(DeleteProfile("acme"));
  EXPECT_EQ(ComposeSystemPrompt(prompts::AlgoPrompt, "q", {}).find("<user_profile"),
            std::string::npos);
}

TEST_F(ComposeTest, SettingsAreCheckedAndWrittenThroughTheWriter) {
  ASSERT_FALSE(ChangeSetting("PROFILE_MAX_CHARS", "+60000"));
  EXPECT_EQ(CurrentSettings().MaxChars, 60000);
  std::vector<std::pair<std::string, std::string>> written;
  SetSettingWriter([&](const std::string& k, const std::string& v) {
    written.emplace_back(k, v);
    return v == "1001" ? base::Error::New("disk full") : base::Error();
  });
  for (const char* bad : {"abc", "999", "10000001", "1e5"}) {
    EXPECT_TRUE(ChangeSetting("PROFILE_MAX_CHARS", bad)) << bad;
  }
  ASSERT_FALSE(ChangeSetting("PROFILE_MAX_CHARS", "50000"));
  EXPECT_TRUE(ChangeSetting("PROFILE_MAX_CHARS", "1001"));  // the writer's failure
  EXPECT_TRUE(ChangeSetting("OPENAI_API_KEY", "x"));
  ASSERT_FALSE(ChangeSetting("ANSWER_LANGUAGE", "AUTO"));
  EXPECT_EQ(written, (std::vector<std::pair<std::string, std::string>>{
                         {"PROFILE_MAX_CHARS", "50000"},
                         {"PROFILE_MAX_CHARS", "1001"},
                         {"ANSWER_LANGUAGE", "auto"}}));
}

}  // namespace
}  // namespace profile
