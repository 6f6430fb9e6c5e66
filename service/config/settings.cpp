#include "config/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <cctype>
#include <map>
#include <mutex>
#include <set>

#include "base/log.h"
#include "base/text.h"
#include "config/config.h"

namespace config {
namespace {

constexpr size_t kMaxValueBytes = 4096;
constexpr size_t kMaxFileBytes = 1 << 20;

struct Layers {
  std::set<std::string> injected;  // put into the environment by LoadLayers, not the user's
  std::map<std::string, std::string> settings;
  std::map<std::string, std::string> dotenv;
  std::set<std::string> read;  // every key looked up so far
  std::vector<SettingsIssue> issues;
  bool unknownReported = false;
  std::optional<std::string> fileText;  // the file as last read or written
};

std::mutex g_mu;  // guards g_layers; g_saveMu is taken first when both are held
std::mutex g_saveMu;
Layers g_layers;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }
bool isKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}

bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : c & (0x7f >> n);
    for (size_t k = 1; k < n; k++) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n;
  }
  return true;
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// ---- one line of the file ----

struct LineResult {
  std::string key, value, error;  // error set: the line is broken; key empty and no error: not a setting
};

LineResult parseLine(std::string_view line) {
  LineResult r;
  size_t i = 0;
  while (i < line.size() && isBlank(line[i])) i++;
  if (i == line.size() || line[i] == '#') return r;
  if (line.compare(i, 6, "export") == 0 && i + 6 < line.size() && isBlank(line[i + 6])) {
    size_t after = i + 6;
    while (after < line.size() && isBlank(line[after])) after++;
    if (after < line.size() && line[after] != '=' && line[after] != ':') i = after;
  }
  size_t keyStart = i;
  while (i < line.size() && isKeyChar(line[i])) i++;
  std::string key(line.substr(keyStart, i - keyStart));
  while (i < line.size() && isBlank(line[i])) i++;
  if (i == line.size()) {
    r.error = key.empty() ? "нет имени ключа" : "нет «=» после " + key;
    return r;
  }
  if (line[i] != '=' && line[i] != ':') {
    r.error = base::Sprintf("недопустимый символ «%c» в имени ключа", line[i]);
    if (static_cast<unsigned char>(line[i]) < 0x20 || static_cast<unsigned char>(line[i]) >= 0x7f)
      r.error = base::Sprintf("недопустимый байт 0x%02x в имени ключа",
                              static_cast<unsigned char>(line[i]));
    return r;
  }
  if (key.empty()) {
    r.error = "нет имени ключа";
    return r;
  }
  i++;
  while (i < line.size() && isBlank(line[i])) i++;
  std::string value;
  if (i < line.size() && (line[i] == '\'' || line[i] == '"')) {
    char quote = line[i++];
    bool closed = false;
    while (i < line.size()) {
      char c = line[i++];
      if (c == quote) {
        closed = true;
        break;
      }
      if (quote == '"' && c == '\\' && i < line.size()) {
        char e = line[i++];
        switch (e) {
          case 'n': value += '\n'; break;
          case 'r': value += '\r'; break;
          case 't': value += '\t'; break;
          case '\\': case '"': case '\'': case '$': value += e; break;
          default: value += '\\'; value += e;
        }
        continue;
      }
      value += c;
    }
    if (!closed) {
      r.error = quote == '"' ? "не закрыта двойная кавычка" : "не закрыта одинарная кавычка";
      return r;
    }
    while (i < line.size() && isBlank(line[i])) i++;
    if (i < line.size() && line[i] != '#') {
      r.error = "лишний текст после закрывающей кавычки";
      return r;
    }
  } else {
    std::string_view raw = line.substr(i);
    for (size_t k = 1; k < raw.size(); k++) {
      if (raw[k] == '#' && isBlank(raw[k - 1])) {
        raw = raw.substr(0, k);
        break;
      }
    }
    while (!raw.empty() && isBlank(raw.back())) raw.remove_suffix(1);
    value = std::string(raw);
  }
  r.key = std::move(key);
  r.value = std::move(value);
  return r;
}

bool bareSafe(std::string_view v) {
  for (char c : v) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              std::string_view("_./:@+,=~%-").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// ---- validation ----

base::Error bad(const std::string& text) { return base::Error::New(text); }

base::Error checkAPIKey(const std::string& v) {
  if (v.size() > 1024) return bad("API ключ длиннее 1024 символов — это не ключ");
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f)
      return bad("API ключ не может содержать пробелы, переводы строк, управляющие и не-ASCII "
                 "символы — проверьте, что скопирован только ключ");
  }
  return {};
}

// scheme://host[...]: the scheme one of `schemes`, a host present. Empty is allowed (default).
base::Error checkURL(const std::string& v, std::initializer_list<const char*> schemes,
                     const char* what, const char* example) {
  if (v.empty()) return {};
  for (char c : v) {
    if (static_cast<unsigned char>(c) <= 0x20)
      return bad(base::Sprintf("%s не может содержать пробелы и управляющие символы", what));
  }
  size_t sep = v.find("://");
  if (sep == std::string::npos) {
    return bad(base::Sprintf("%s должен начинаться со схемы, например %s", what, example));
  }
  std::string scheme = lowerASCII(v.substr(0, sep));
  bool known = false;
  std::string list;
  for (const char* s : schemes) {
    known = known || scheme == s;
    list += list.empty() ? "" : " или ";
    list += std::string(s) + "://";
  }
  if (!known) {
    return bad(base::Sprintf("%s: схема «%s» не подходит, нужна %s", what, scheme.c_str(),
                             list.c_str()));
  }
  std::string rest = v.substr(sep + 3);
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string host = authority.substr(authority.rfind('@') == std::string::npos
                                          ? 0
                                          : authority.rfind('@') + 1);
  if (host.empty() || host[0] == ':') return bad(base::Sprintf("%s без адреса сервера", what));
  return {};
}

base::Error checkBool(const std::string& key, const std::string& v) {
  bool b;
  if (v.empty() || ParseBool(v, &b)) return {};
  return bad(base::Sprintf("%s: нужно true или false, а не «%s»", key.c_str(), v.c_str()));
}

base::Error checkCount(const std::string& key, const std::string& v, int64_t min) {
  int64_t n;
  if (v.empty()) return {};
  if (!ParseInt(v, &n) || n < min) {
    return bad(base::Sprintf("%s: нужно целое число не меньше %lld, а не «%s»", key.c_str(),
                             static_cast<long long>(min), v.c_str()));
  }
  return {};
}

using Rule = std::function<base::Error(const std::string& key, const std::string& value)>;

// Keys with rules beyond the common ones. A module that stores a key of its own adds a row.
const std::map<std::string, Rule>& rules() {
  static const std::map<std::string, Rule> kRules = [] {
    std::map<std::string, Rule> r;
    r["OPENAI_API_KEY"] = [](const std::string&, const std::string& v) { return checkAPIKey(v); };
    r["OPENAI_BASE_URL"] = [](const std::string&, const std::string& v) {
      return checkURL(v, {"http", "https"}, "URL API", "https://api.openai.com/v1");
    };
    r["SOCKS5_PROXY_URL"] = [](const std::string&, const std::string& v) {
      return checkURL(v, {"socks5", "socks5h"}, "URL прокси", "socks5://127.0.0.1:1080");
    };
    for (const char* k : {"SOCKS5_PROXY_ENABLED", "SAVE_HISTORY", "LISTEN_ON_START", "AUTO_ANSWER",
                          "ECHO_CANCEL", "DEBUG_MODE", "VOICE_LIVE_TRANSCRIPTION"}) {
      r[k] = checkBool;
    }
    r["MAX_TOKENS"] = [](const std::string& k, const std::string& v) { return checkCount(k, v, 0); };
    r["PROFILE_MAX_CHARS"] = [](const std::string& k, const std::string& v) {
      return checkCount(k, v, 1);
    };
    r["SCREENSHOT_AREA"] = [](const std::string&, const std::string& v) -> base::Error {
      if (v.empty() || v == "desktop" || v == "monitor" || v == "window") return {};
      return bad("SCREENSHOT_AREA: нужно desktop, monitor или window");
    };
    // One short line of the system prompt names the language: a name, not a sentence.
    r["ANSWER_LANGUAGE"] = [](const std::string&, const std::string& v) -> base::Error {
      std::size_t chars = 0;
      for (unsigned char c : v) {
        chars += (c & 0xC0) != 0x80;
        if (c < 0x80 && !std::isalpha(c) && c != ' ' && c != '-' && c != '(' && c != ')') {
          return bad("язык ответа: «auto» или название языка (буквы, пробел, дефис, скобки)");
        }
      }
      if (chars > 40) return bad("язык ответа: название длиннее 40 символов");
      return {};
    };
    r["PROFILE"] = [](const std::string&, const std::string& v) -> base::Error {
      if (v.find('/') != std::string::npos || v.find('\\') != std::string::npos ||
          v.find("..") != std::string::npos || (!v.empty() && v[0] == '.')) {
        return bad("имя профиля не может содержать «/», «\\» или «..» и начинаться с точки");
      }
      if (v.size() > 100) return bad("имя профиля длиннее 100 байт");
      return {};
    };
    return r;
  }();
  return kRules;
}

// ---- files ----

std::string homeDir() {
  const char* h = std::getenv("HOME");
  return h && *h ? h : "/";
}

// Reads the whole file; nullopt and no error when it does not exist.
base::Result<std::optional<std::string>> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return base::Error::New(base::Sprintf("%s: %s", path.c_str(), std::strerror(errno)));
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return base::Error::New(base::Sprintf("%s: %s", path.c_str(), std::strerror(e)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxFileBytes) {
      ::close(fd);
      return base::Error::New(base::Sprintf("%s: файл больше 1 МБ — это не файл настроек",
                                            path.c_str()));
    }
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

base::Error makeDirs(const std::string& dir) {
  // Parents the user lacks (a fresh ~/.config) are made private too.
  for (size_t pos = 1; pos <= dir.size(); pos++) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Error::New(base::Sprintf("не удалось создать папку %s: %s", part.c_str(),
                                            std::strerror(errno)));
    }
  }
  // The folder holds the API key: a folder of ours that others may read is closed.
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
    ::chmod(dir.c_str(), 0700);
  }
  return {};
}

base::Error writeAtomically(const std::string& dir, const std::string& path,
                            const std::string& text) {
  if (base::Error err = makeDirs(dir)) return err;
  std::string tmp = dir + "/.settings.env.XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) {
    return base::Error::New(base::Sprintf("не удалось создать временный файл в %s: %s",
                                          dir.c_str(), std::strerror(errno)));
  }
  auto fail = [&](const char* what) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::Error::New(base::Sprintf("%s %s: %s", what, tmp.c_str(), std::strerror(e)));
  };
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("не удалось записать");
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("не удалось записать на диск");
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::Error::New(base::Sprintf("не удалось заменить %s: %s", path.c_str(),
                                          std::strerror(e)));
  }
  // The rename itself must survive a power cut, or the old file comes back.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::map<std::string, std::string> valuesOf(const ParsedSettings& parsed) {
  std::map<std::string, std::string> out;
  for (const SettingsLine& l : parsed.Lines) {
    if (!l.Key.empty()) out[l.Key] = l.Value;  // the last line of a key wins
  }
  return out;
}

// Keys that modules read straight from the environment rather than through config.
bool readElsewhere(const std::string& key) {
  return key == "DISABLE_NATIVE_HOTKEYS" || key == "HISTORY_FILE" || key.rfind("HOTKEY_", 0) == 0 ||
         key.rfind("QUORVEL_", 0) == 0 || rules().count(key) != 0;
}

// Keys of the file that nothing has read (caller holds g_mu).
std::vector<SettingsIssue> unknownKeys(const ParsedSettings& parsed) {
  std::vector<SettingsIssue> out;
  for (size_t i = 0; i < parsed.Lines.size(); i++) {
    const std::string& key = parsed.Lines[i].Key;
    if (key.empty() || g_layers.read.count(key) || readElsewhere(key)) continue;
    out.push_back({static_cast<int>(i + 1),
                   base::Sprintf("строка %zu: неизвестный ключ %s (сохранён в файле, не "
                                 "используется)",
                                 i + 1, key.c_str())});
  }
  return out;
}

}  // namespace

std::string_view SourceName(Source source) {
  switch (source) {
    case Source::Environment: return "environment";
    case Source::SettingsFile: return "settings";
    case Source::Dotenv: return "dotenv";
    case Source::Default: break;
  }
  return "default";
}

std::string ConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base = xdg && *xdg == '/' ? std::string(xdg) : homeDir() + "/.config";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/quorvel";
}

std::string SettingsPath() { return ConfigDir() + "/settings.env"; }

ParsedSettings ParseSettings(std::string_view text) {
  ParsedSettings out;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  int number = 0;
  while (!text.empty()) {
    number++;
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    LineResult r = parseLine(line);
    SettingsLine kept{std::string(line), {}, {}};
    if (!r.error.empty()) {
      out.Errors.push_back({number, base::Sprintf("строка %d: %s (строка не используется)",
                                                  number, r.error.c_str())});
    } else {
      kept.Key = std::move(r.key);
      kept.Value = std::move(r.value);
    }
    out.Lines.push_back(std::move(kept));
  }
  return out;
}

std::string FormatSettingLine(const std::string& key, const std::string& value) {
  if (bareSafe(value)) return key + "=" + value;
  std::string out = key + "=\"";
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '$': out += "\\$"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

base::Error ValidateSetting(const std::string& key, const std::string& value) {
  if (key.empty() || key.size() > 64) return bad("недопустимое имя настройки");
  for (char c : key) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
      return bad("недопустимое имя настройки «" + key + "»: только A-Z, 0-9 и _");
    }
  }
  if (auto it = rules().find(key); it != rules().end()) {
    if (base::Error err = it->second(key, value)) return err;
  }
  if (value.size() > kMaxValueBytes) {
    return bad(base::Sprintf("%s: значение длиннее %zu байт", key.c_str(), kMaxValueBytes));
  }
  if (!validUTF8(value)) return bad(key + ": значение не в кодировке UTF-8");
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      return bad(key + ": значение не может содержать переводы строк и управляющие символы");
    }
  }
  return {};
}

Lookup LookupSetting(const std::string& key) {
  std::lock_guard lock(g_mu);
  g_layers.read.insert(key);
  if (!g_layers.injected.count(key)) {
    if (const char* v = std::getenv(key.c_str())) return {std::string(v), Source::Environment};
  }
  if (auto it = g_layers.settings.find(key); it != g_layers.settings.end()) {
    return {it->second, Source::SettingsFile};
  }
  if (auto it = g_layers.dotenv.find(key); it != g_layers.dotenv.end()) {
    return {it->second, Source::Dotenv};
  }
  return {};
}

std::optional<std::string> SettingsFileValue(const std::string& key) {
  std::lock_guard lock(g_mu);
  auto it = g_layers.settings.find(key);
  if (it == g_layers.settings.end()) return std::nullopt;
  return it->second;
}

std::vector<SettingsIssue> CurrentSettingsIssues() {
  std::lock_guard lock(g_mu);
  return g_layers.issues;
}

void LoadLayers(const std::vector<std::pair<std::string, std::string>>& dotenv) {
  const std::string path = SettingsPath();
  ParsedSettings parsed;
  base::Result<std::optional<std::string>> text = readFile(path);
  if (!text.ok()) {
    base::Logf("⚠️ Файл настроек не прочитан: %s", text.error().message().c_str());
  } else if (text.value()) {
    parsed = ParseSettings(*text.value());
    for (const SettingsIssue& issue : parsed.Errors) {
      base::Logf("⚠️ %s: %s", path.c_str(), issue.Text.c_str());
    }
  }
  std::lock_guard lock(g_mu);
  g_layers.settings = valuesOf(parsed);
  g_layers.issues = parsed.Errors;
  if (!text.ok()) g_layers.issues.push_back({0, text.error().message()});
  if (text.ok()) g_layers.fileText = text.value();
  g_layers.dotenv.clear();
  for (const auto& [k, v] : dotenv) g_layers.dotenv[k] = v;
  // The desktop app passes .env on in the environment and names those keys: they rank as .env
  // (the app's reading of the file wins over ours, as it always has).
  std::set<std::string> fromShell;
  if (const char* keys = std::getenv("QUORVEL_DOTENV_KEYS")) {
    std::string_view rest(keys);
    while (!rest.empty()) {
      std::string key(rest.substr(0, rest.find(',')));
      rest.remove_prefix(std::min(rest.size(), key.size() + 1));
      const char* v = key.empty() ? nullptr : std::getenv(key.c_str());
      if (!v) continue;
      fromShell.insert(key);
      g_layers.dotenv[key] = v;
      g_layers.injected.insert(key);
    }
  }
  // Before any other thread exists: the environment is not written again after this.
  for (const auto& [k, v] : g_layers.settings) {
    if (std::getenv(k.c_str()) != nullptr && !fromShell.count(k)) continue;
    ::setenv(k.c_str(), v.c_str(), 1);
    g_layers.injected.insert(k);
  }
  for (const auto& [k, v] : g_layers.dotenv) {
    if (g_layers.injected.count(k) || std::getenv(k.c_str()) != nullptr) continue;
    ::setenv(k.c_str(), v.c_str(), 1);
    g_layers.injected.insert(k);
  }
}

void ResetLayersForTesting() {
  std::lock_guard lock(g_mu);
  g_layers = Layers{};
}

void ReportUnknownSettings() {
  const std::string path = SettingsPath();
  base::Result<std::optional<std::string>> text = readFile(path);
  if (!text.ok() || !text.value()) return;
  ParsedSettings parsed = ParseSettings(*text.value());
  std::lock_guard lock(g_mu);
  if (g_layers.unknownReported) return;
  g_layers.unknownReported = true;
  for (SettingsIssue& issue : unknownKeys(parsed)) {
    base::Logf("⚠️ %s: %s", path.c_str(), issue.Text.c_str());
    g_layers.issues.push_back(std::move(issue));
  }
}

namespace {

// Makes `parsed` (the file as it now is, `text`) the settings layer.
void adopt(const ParsedSettings& parsed, std::optional<std::string> text) {
  std::lock_guard lock(g_mu);
  g_layers.settings = valuesOf(parsed);
  g_layers.issues = parsed.Errors;
  if (g_layers.unknownReported) {
    for (SettingsIssue& issue : unknownKeys(parsed)) g_layers.issues.push_back(std::move(issue));
  }
  g_layers.fileText = std::move(text);
}

}  // namespace

base::Error SaveSettings(const std::vector<SettingChange>& changes) {
  for (const auto& [key, value] : changes) {
    if (base::Error err = ValidateSetting(key, value.value_or(""))) return err;
  }
  std::lock_guard saving(g_saveMu);
  const std::string dir = ConfigDir();
  const std::string path = dir + "/settings.env";
  // The file as it is now, hand edits since start-up included, so none of them is lost.
  base::Result<std::optional<std::string>> text = readFile(path);
  if (!text.ok()) {
    return base::Error::Wrap("файл настроек не прочитан, ничего не записано", text.error());
  }
  ParsedSettings parsed = ParseSettings(text.value().value_or(""));
  bool changed = false;
  for (const SettingChange& change : changes) {
    const std::string& key = change.first;
    const std::optional<std::string>& value = change.second;
    // The last line of a key is the one in force; earlier ones are left alone.
    SettingsLine* last = nullptr;
    for (SettingsLine& l : parsed.Lines) {
      if (l.Key == key) last = &l;
    }
    if (!value) {
      size_t before = parsed.Lines.size();
      std::erase_if(parsed.Lines, [&](const SettingsLine& l) { return l.Key == key; });
      changed = changed || parsed.Lines.size() != before;
      continue;
    }
    if (last && last->Value == *value) continue;
    changed = true;
    SettingsLine line{FormatSettingLine(key, *value), key, *value};
    if (last) {
      *last = std::move(line);
    } else {
      parsed.Lines.push_back(std::move(line));
    }
  }
  std::optional<std::string> now = text.value();
  if (changed) {
    now.emplace();
    for (const SettingsLine& l : parsed.Lines) *now += l.Raw + "\n";
    if (base::Error err = writeAtomically(dir, path, *now)) {
      return base::Error::Wrap("настройки не сохранены", err);
    }
  }
  adopt(parsed, std::move(now));
  Reload();
  return {};
}

void RefreshSettings() {
  std::lock_guard saving(g_saveMu);
  base::Result<std::optional<std::string>> text = readFile(SettingsPath());
  if (!text.ok()) return;
  {
    std::lock_guard lock(g_mu);
    if (text.value() == g_layers.fileText) return;
  }
  ParsedSettings parsed = ParseSettings(text.value().value_or(""));
  for (const SettingsIssue& issue : parsed.Errors) {
    base::Logf("⚠️ %s: %s", SettingsPath().c_str(), issue.Text.c_str());
  }
  adopt(parsed, text.value());
  Reload();
}

}  // namespace config
