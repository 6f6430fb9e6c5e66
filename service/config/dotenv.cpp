#include "config/dotenv.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/text.h"

namespace config {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

bool isKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}

bool isRefNameChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// A printable rendering of one offending byte for the error text.
std::string describeChar(char c) {
  if (c == '\n') return "line end";
  if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
    return base::Sprintf("byte 0x%02x", static_cast<unsigned char>(c));
  }
  return base::Sprintf("'%c'", c);
}

// Each reference can repeat every earlier value, so a few dozen lines like B="$A$A" would
// double a value per line until memory runs out. Beyond the file's own size, references may
// add this much to all values together; no real configuration comes near it.
constexpr size_t kMaxExpansionBytes = 1 << 20;

class Parser {
 public:
  explicit Parser(std::string text)
      : text_(std::move(text)), maxTotal_(text_.size() + kMaxExpansionBytes) {}

  base::Result<EnvPairs> Run() {
    // A byte-order mark from a Windows editor would otherwise make the first key invalid.
    if (text_.compare(0, 3, "\xEF\xBB\xBF") == 0) pos_ = 3;
    while (pos_ < text_.size()) {
      skipBlanks();
      if (atEnd()) break;
      if (text_[pos_] == '\n') {
        pos_++;
        continue;
      }
      if (text_[pos_] == '#') {
        skipToLineEnd();
        continue;
      }
      if (base::Error err = statement()) return err;
    }
    return std::move(pairs_);
  }

 private:
  bool atEnd() const { return pos_ >= text_.size(); }
  void skipBlanks() {
    while (!atEnd() && isBlank(text_[pos_])) pos_++;
  }
  void skipToLineEnd() {
    while (!atEnd() && text_[pos_] != '\n') pos_++;
  }

  base::Error syntaxError(size_t at, const std::string& what) const {
    int line = 1;
    for (size_t i = 0; i < at && i < text_.size(); i++) line += text_[i] == '\n';
    return base::Error::New(base::Sprintf("line %d: %s", line, what.c_str()));
  }

  base::Error statement() {
    size_t start = pos_;
    // "export" is a prefix only when white space and then a key follow; "export=1" is a key.
    if (text_.compare(pos_, 6, "export") == 0 && pos_ + 6 < text_.size() &&
        isBlank(text_[pos_ + 6])) {
      size_t after = pos_ + 6;
      while (after < text_.size() && isBlank(text_[after])) after++;
      if (after < text_.size() && text_[after] != '=' && text_[after] != ':') pos_ = after;
    }

    size_t keyStart = pos_;
    while (!atEnd() && isKeyChar(text_[pos_])) pos_++;
    std::string key = text_.substr(keyStart, pos_ - keyStart);
    skipBlanks();
    if (atEnd() || text_[pos_] == '\n') {
      return syntaxError(start, "statement without \"=\" or \":\"");
    }
    if (text_[pos_] != '=' && text_[pos_] != ':') {
      return syntaxError(pos_, "unexpected " + describeChar(text_[pos_]) + " in key");
    }
    if (key.empty()) return syntaxError(pos_, "empty key");
    pos_++;

    size_t rawStart = pos_;
    skipBlanks();
    std::string value;
    if (!atEnd() && (text_[pos_] == '\'' || text_[pos_] == '"')) {
      if (base::Error err = quotedValue(&value)) return err;
      // After the closing quote only white space and a comment may follow on that line.
      skipBlanks();
      if (!atEnd() && text_[pos_] == '#') skipToLineEnd();
      if (!atEnd() && text_[pos_] != '\n') {
        return syntaxError(
            pos_, "unexpected " + describeChar(text_[pos_]) + " after the closing quote of " + key);
      }
    } else {
      pos_ = rawStart;
      skipToLineEnd();
      value = unquotedValue(std::string_view(text_).substr(rawStart, pos_ - rawStart));
    }
    if (tooLong_) {
      return syntaxError(keyStart, base::Sprintf("references in the value of %s make the values "
                                                 "longer than %zu bytes",
                                                 key.c_str(), maxTotal_));
    }
    total_ += value.size();
    defined_[key] = value;
    pairs_.emplace_back(std::move(key), std::move(value));
    return {};
  }

  base::Error quotedValue(std::string* out) {
    size_t open = pos_;
    char quote = text_[pos_++];
    if (quote == '\'') {
      size_t close = text_.find('\'', pos_);
      if (close == std::string::npos) return syntaxError(open, "unterminated single quote");
      *out = text_.substr(pos_, close - pos_);
      pos_ = close + 1;
      return {};
    }
    // Find the closing quote first, so that an unterminated value fails before any expansion.
    size_t close = pos_;
    while (close < text_.size() && text_[close] != '"') close += text_[close] == '\\' ? 2 : 1;
    if (close >= text_.size()) return syntaxError(open, "unterminated double quote");
    *out = expand(std::string_view(text_).substr(pos_, close - pos_), /*escapes=*/true);
    pos_ = close + 1;
    return {};
  }

  std::string unquotedValue(std::string_view raw) {
    // "#" starts a comment only after white space, so "a#b" and URLs with fragments survive.
    for (size_t i = 1; i < raw.size(); i++) {
      if (raw[i] == '#' && isBlank(raw[i - 1])) {
        raw = raw.substr(0, i);
        break;
      }
    }
    while (!raw.empty() && (isBlank(raw.front()) || raw.front() == '\r')) raw.remove_prefix(1);
    while (!raw.empty() && (isBlank(raw.back()) || raw.back() == '\r')) raw.remove_suffix(1);
    return expand(raw, /*escapes=*/false);
  }

  // One pass for escapes and references, so that an escaped "\$" stays a plain dollar.
  std::string expand(std::string_view s, bool escapes) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); i++) {
      char c = s[i];
      if (escapes && c == '\\' && i + 1 < s.size()) {
        char e = s[++i];
        switch (e) {
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'a':
            out += '\a';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'v':
            out += '\v';
            break;
          case '\\':
          case '"':
          case '\'':
          case '$':
            out += e;
            break;
          default:  // unknown escapes are kept as written
            out += '\\';
            out += e;
        }
        continue;
      }
      if (c == '$' && i + 1 < s.size()) {
        size_t nameStart, nameEnd, next;
        if (s[i + 1] == '{') {
          nameStart = i + 2;
          nameEnd = nameStart;
          while (nameEnd < s.size() && isRefNameChar(s[nameEnd])) nameEnd++;
          if (nameEnd == nameStart || nameEnd >= s.size() || s[nameEnd] != '}') {
            out += c;  // not a well-formed ${NAME}: literal text
            continue;
          }
          next = nameEnd + 1;
        } else {
          nameStart = i + 1;
          nameEnd = nameStart;
          while (nameEnd < s.size() && isRefNameChar(s[nameEnd])) nameEnd++;
          if (nameEnd == nameStart) {
            out += c;
            continue;
          }
          next = nameEnd;
        }
        auto it = defined_.find(std::string(s.substr(nameStart, nameEnd - nameStart)));
        if (it != defined_.end()) {
          if (total_ + out.size() + it->second.size() > maxTotal_) {
            tooLong_ = true;  // stop here; the statement is rejected for it
            return {};
          }
          out += it->second;
        }
        i = next - 1;
        continue;
      }
      out += c;
    }
    return out;
  }

  std::string text_;
  size_t pos_ = 0;
  EnvPairs pairs_;
  std::map<std::string, std::string> defined_;  // latest value of every key seen so far
  const size_t maxTotal_;                       // of all values together
  size_t total_ = 0;                            // of the values so far
  bool tooLong_ = false;                        // a reference made the values too long
};

std::string normalizeLineEnds(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

}  // namespace

base::Result<EnvPairs> ParseDotenv(const std::string& text) {
  return Parser(normalizeLineEnds(text)).Run();
}

base::Error ReadDotenv(const std::string& path, EnvPairs* out, bool* missing) {
  if (missing) *missing = false;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int e = errno;
    if (missing) *missing = e == ENOENT;
    return base::Error::New(base::Sprintf("open %s: %s", path.c_str(), std::strerror(e)));
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return base::Error::New(base::Sprintf("read %s: I/O error", path.c_str()));

  base::Result<EnvPairs> parsed = ParseDotenv(buf.str());
  if (!parsed) return base::Error::Wrap(path, parsed.error());
  *out = std::move(parsed.value());
  return {};
}

base::Error LoadDotenv(const std::string& path, bool* missing) {
  EnvPairs pairs;
  if (base::Error err = ReadDotenv(path, &pairs, missing)) return err;
  // Decide against the environment as it was before the file, so that a key defined twice in
  // the file ends with its last value rather than its first.
  std::set<std::string> existing;
  for (const auto& [key, value] : pairs) {
    if (std::getenv(key.c_str()) != nullptr) existing.insert(key);
  }
  for (const auto& [key, value] : pairs) {
    if (existing.count(key)) continue;
    if (::setenv(key.c_str(), value.c_str(), 1) != 0) {
      return base::Error::New(base::Sprintf("setenv %s: %s", key.c_str(), std::strerror(errno)));
    }
  }
  return {};
}

}  // namespace config
