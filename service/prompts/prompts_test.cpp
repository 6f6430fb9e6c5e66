#include "prompts/prompts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace prompts {
namespace {

struct Named {
  const char* name;
  std::string_view text;
};

const std::vector<Named>& all() {
  static const std::vector<Named> kAll = {
      {"GeneralPrompt", GeneralPrompt}, {"SQLPrompt", SQLPrompt},       {"AlgoPrompt", AlgoPrompt},
      {"DesignPrompt", DesignPrompt},   {"ReviewPrompt", ReviewPrompt}, {"QuizPrompt", QuizPrompt},
  };
  return kAll;
}

// Decodes UTF-8; false on any malformed sequence (the JSON encoder of the chat request would
// refuse such a text).
bool decodeUtf8(std::string_view s, std::u32string* out) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    char32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (int k = 1; k < len; k++) {
      unsigned char cc = s[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out->push_back(cp);
    i += len;
  }
  return true;
}

size_t count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) {
    n++;
  }
  return n;
}

TEST(PromptsTest, RussianUtf8WithoutFencedBlocks) {
  for (const Named& p : all()) {
    SCOPED_TRACE(p.name);
    std::u32string cps;
    ASSERT_TRUE(decodeUtf8(p.text, &cps));
    size_t cyrillic = 0;
    for (char32_t cp : cps) cyrillic += cp >= 0x0400 && cp <= 0x04FF;
    EXPECT_GT(cyrillic, 100u);
    EXPECT_EQ(count(p.text, "```"), 0u) << "examples are plain lines, not fenced blocks";
    EXPECT_EQ(count(p.text, "\r"), 0u);
  }
  for (size_t i = 0; i < all().size(); i++) {
    for (size_t j = i + 1; j < all().size(); j++) {
      EXPECT_NE(all()[i].text, all()[j].text) << all()[i].name << " and " << all()[j].name;
    }
  }
}

TEST(PromptsTest, LeadingAndTrailingLineBreaks) {
  struct Case {
    std::string_view text;
    bool leading, trailing;
  } cases[] = {
      {GeneralPrompt, true, false}, {SQLPrompt, true, false},     {AlgoPrompt, true, false},
      {DesignPrompt, false, true},  {ReviewPrompt, false, false}, {QuizPrompt, false, false},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.text.empty());
    EXPECT_EQ(c.text.front() == '\n', c.leading) << c.text.substr(0, 60);
    EXPECT_EQ(c.text.back() == '\n', c.trailing) << c.text.substr(c.text.size() - 60);
    // Exactly one break where there is one: a blank first or last line would be noise.
    EXPECT_NE(c.text.substr(0, 2), "\n\n");
    EXPECT_NE(c.text.substr(c.text.size() - 2), "\n\n");
  }
}

TEST(PromptsTest, GeneralPromptHasEightRolesAndThePrinciples) {
  for (int i = 1; i <= 8; i++) {
    EXPECT_EQ(count(GeneralPrompt, "\n# " + std::to_string(i) + ". "), 1u) << "section " << i;
  }
  EXPECT_EQ(count(GeneralPrompt, "**Роль:**"), 8u);
  EXPECT_EQ(count(GeneralPrompt, "**Формат ответа:**"), 8u);
  size_t principles = GeneralPrompt.find("**Принципы");
  ASSERT_NE(principles, std::string_view::npos);
  EXPECT_NE(GeneralPrompt.rfind("\n---\n", principles), std::string_view::npos);
  EXPECT_NE(GeneralPrompt.find("на русском", principles), std::string_view::npos);
}

TEST(PromptsTest, SpecialistPromptsCarryTheirSectionsAndExamples) {
  struct Case {
    const char* name;
    std::string_view text;
    std::vector<std::string_view> markers;
  } cases[] = {
      {"SQLPrompt",
       SQLPrompt,
       {"# Инструкции", "# Формат ответа", "# Пример ответа", "\n## 6. ", "\n-- ", "SELECT", "JOIN",
        "GROUP BY", "LIMIT 3", "\n---\n"}},
      {"AlgoPrompt",
       AlgoPrompt,
       {"\n# 6. ", "public class Solution", "@param", "@return", "\n        // ", "O(", "\n---\n"}},
      {"DesignPrompt",
       DesignPrompt,
       {"# Подход к проектированию", "# Формат ответа", "Load Balancer -> API Gateway",
        "@RequestMapping(\"/api/v1/", "\n-- [", "Kafka", "Kubernetes", "SOLID", "Feign",
        "\n---\n"}},
      {"QuizPrompt", QuizPrompt, {"Java", "Spring", "Apache Kafka", "NoSQL", "заголов"}},
  };
  for (const Case& c : cases) {
    for (std::string_view m : c.markers) {
      EXPECT_NE(c.text.find(m), std::string_view::npos) << c.name << " lacks [" << m << "]";
    }
  }
  EXPECT_EQ(count(ReviewPrompt, "\n- "), 5u);
  EXPECT_EQ(count(QuizPrompt, "\n- **"), 5u);
  EXPECT_EQ(count(DesignPrompt.substr(0, DesignPrompt.find("\n\n")), "\n"), 4u)
      << "five opening lines";
}

}  // namespace
}  // namespace prompts
