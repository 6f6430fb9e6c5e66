#include "profile/text.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <memory>
#include <mutex>

#include "base/text.h"

namespace profile {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string megabytes(std::size_t bytes) {
  return base::Sprintf("%.1f МБ", static_cast<double>(bytes) / (1 << 20));
}

base::Error tooLarge(const char* what, std::size_t size, std::size_t limit) {
  return base::Error::New(base::Sprintf("%s слишком велик: %s, можно не больше %s", what,
                                        megabytes(size).c_str(), megabytes(limit).c_str()));
}

// Control characters other than tab and line ends have no place in a CV, and NUL would cut the
// text short wherever it is handled as a C string.
base::Error checkPlain(std::string_view text) {
  if (std::size_t at = InvalidUtf8At(text); at != std::string_view::npos) {
    return base::Error::New(base::Sprintf(
        "файл не в кодировке UTF-8 (неверный байт на позиции %zu); сохраните его как UTF-8",
        at));
  }
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) {
      return base::Error::New(
          base::Sprintf("в тексте управляющий символ 0x%02x: это не текстовый файл", c));
    }
  }
  return {};
}

// poppler reports every oddity of a broken file on stderr; the user gets one error instead.
void quietPoppler(const std::string&, void*) {}

base::Result<std::string> textFromPdf(std::string_view bytes) {
  static std::mutex popplerMu;  // poppler's global parameters are shared by every document
  std::lock_guard lock(popplerMu);
  static const bool quiet = (poppler::set_debug_error_function(quietPoppler, nullptr), true);
  (void)quiet;
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_raw_data(
      bytes.data(), static_cast<int>(bytes.size())));
  if (!doc) return base::Error::New("файл не является PDF или повреждён");
  if (doc->is_locked()) return base::Error::New("PDF защищён паролем; снимите защиту");
  std::string text;
  for (int i = 0; i < doc->pages(); i++) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    poppler::byte_array utf8 = page->text().to_utf8();
    if (!text.empty() && !utf8.empty()) text += "\n\n";
    text.append(utf8.data(), utf8.size());
    if (text.size() > kMaxTextBytes) return tooLarge("текст PDF", text.size(), kMaxTextBytes);
  }
  // poppler writes form feeds between columns and pages.
  for (char& c : text) {
    if (c == '\f') c = '\n';
  }
  if (base::TrimSpace(text).empty()) {
    return base::Error::New("в PDF нет текста (возможно, это скан); вставьте текст вручную");
  }
  if (base::Error err = checkPlain(text)) return base::Error::Wrap("текст PDF", err);
  return text;
}

}  // namespace

std::optional<Format> FormatFromFileName(std::string_view fileName) {
  std::string name = lower(fileName);
  if (endsWith(name, ".md") || endsWith(name, ".markdown")) return Format::Markdown;
  if (endsWith(name, ".txt") || endsWith(name, ".text")) return Format::Text;
  if (endsWith(name, ".pdf")) return Format::Pdf;
  return std::nullopt;
}

std::string_view Extension(Format f) {
  switch (f) {
    case Format::Markdown: return ".md";
    case Format::Text: return ".txt";
    case Format::Pdf: return ".pdf";
  }
  return ".md";
}

base::Result<std::string> TextFromBytes(std::string_view bytes, Format f) {
  if (bytes.size() > kMaxFileBytes) return tooLarge("файл", bytes.size(), kMaxFileBytes);
  if (f == Format::Pdf) return textFromPdf(bytes);
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  if (bytes.size() > kMaxTextBytes) return tooLarge("текст", bytes.size(), kMaxTextBytes);
  if (base::Error err = checkPlain(bytes)) return err;
  return std::string(bytes);
}

std::size_t InvalidUtf8At(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      i++;
      continue;
    }
    std::size_t len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07;
    } else {
      return i;
    }
    if (i + len > n) return i;
    for (std::size_t k = 1; k < len; k++) {
      if ((p[i + k] & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Overlong forms, UTF-16 surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return i;
    }
    i += len;
  }
  return std::string_view::npos;
}

base::Error ValidateName(std::string_view name) {
  if (name.empty()) return base::Error::New("имя профиля пустое");
  if (InvalidUtf8At(name) != std::string_view::npos) {
    return base::Error::New("имя профиля не в UTF-8");
  }
  if (CountChars(name) > 64) return base::Error::New("имя профиля длиннее 64 символов");
  if (name.find("..") != std::string_view::npos) {
    return base::Error::New("в имени профиля не может быть «..»");
  }
  if (name.front() == '.' || name.front() == ' ' || name.back() == ' ') {
    return base::Error::New("имя профиля не может начинаться с точки или пробела и кончаться пробелом");
  }
  for (unsigned char c : name) {
    if (c >= 0x80) continue;  // letters of other scripts; the UTF-8 check above covers them
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == ' ' || c == '-' || c == '_' || c == '.' || c == '+' || c == '@' || c == '(' ||
              c == ')';
    if (!ok) {
      if (c < 0x20 || c == 0x7f) return base::Error::New("в имени профиля управляющий символ");
      return base::Error::New(base::Sprintf("в имени профиля не может быть «%c»", c));
    }
  }
  return {};
}

std::size_t CountChars(std::string_view utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

std::size_t EstimateTokens(std::string_view utf8) {
  // Tokenizers of current models take about four characters of English per token, and about
  // two and a half of Cyrillic or other scripts.
  std::size_t ascii = 0, other = 0;
  for (unsigned char c : utf8) {
    if (c < 0x80) {
      ascii++;
    } else if ((c & 0xC0) != 0x80) {
      other++;
    }
  }
  return (ascii + 3) / 4 + (other * 2 + 4) / 5;
}

}  // namespace profile
