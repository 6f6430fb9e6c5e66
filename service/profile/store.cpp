#include "profile/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "base/text.h"
#include "config/settings.h"

namespace profile {
namespace fs = std::filesystem;
namespace {

constexpr std::array<Format, 3> kReadOrder = {Format::Markdown, Format::Text, Format::Pdf};

base::Error osError(const std::string& what, int err) {
  return base::Error::New(what + ": " + std::strerror(err));
}

// The text of a PDF costs poppler tens of milliseconds; it is read again only when the file
// changed.
struct CachedPdf {
  fs::file_time_type Modified;
  std::uintmax_t Size = 0;
  std::string Text;
};
std::mutex pdfCacheMu;
std::map<std::string, CachedPdf> pdfCache;

base::Result<std::string> readFile(const fs::path& path, std::size_t limit) {
  std::error_code ec;
  std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return base::Error::New(ec.message());
  if (size > limit) {
    return base::Error::New(base::Sprintf("файл слишком велик: %.1f МБ, можно не больше %.1f МБ",
                                          static_cast<double>(size) / (1 << 20),
                                          static_cast<double>(limit) / (1 << 20)));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return osError("не открывается", errno);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::Error::New("ошибка чтения");
  return ss.str();
}

PartText readPart(const fs::path& dir, std::string_view part) {
  PartText out;
  out.Part = std::string(part);
  for (Format f : kReadOrder) {
    fs::path path = dir / (std::string(part) + std::string(Extension(f)));
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) continue;
    out.File = path.filename().string();
    if (f == Format::Pdf) {
      auto modified = fs::last_write_time(path, ec);
      std::uintmax_t size = fs::file_size(path, ec);
      std::lock_guard lock(pdfCacheMu);
      auto it = pdfCache.find(path.string());
      if (!ec && it != pdfCache.end() && it->second.Modified == modified &&
          it->second.Size == size) {
        out.Text = it->second.Text;
        return out;
      }
      base::Result<std::string> bytes = readFile(path, kMaxFileBytes);
      base::Result<std::string> text =
          bytes.ok() ? TextFromBytes(bytes.value(), f) : base::Result<std::string>(bytes.error());
      if (!text.ok()) {
        out.Error = text.error().message();
        return out;
      }
      out.Text = text.value();
      if (!ec) pdfCache[path.string()] = {modified, size, out.Text};
      return out;
    }
    base::Result<std::string> bytes = readFile(path, kMaxTextBytes + 3);
    base::Result<std::string> text =
        bytes.ok() ? TextFromBytes(bytes.value(), f) : base::Result<std::string>(bytes.error());
    if (text.ok()) {
      out.Text = std::move(text.value());
    } else {
      out.Error = text.error().message();
    }
    return out;
  }
  return out;
}

base::Error checkPart(std::string_view part) {
  if (std::find(kParts.begin(), kParts.end(), part) == kParts.end()) {
    return base::Error::New("неизвестная часть профиля «" + std::string(part) +
                            "» (cv, job или notes)");
  }
  return {};
}

}  // namespace

fs::path ConfigDir() { return config::ConfigDir(); }

fs::path ProfilesDir() { return ConfigDir() / "profiles"; }

base::Error MakePrivateDirs(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (base::Error err = MakePrivateDirs(dir.parent_path())) return err;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return osError("не удалось создать папку " + dir.string(), errno);
  }
  return {};
}

base::Error WriteFileAtomically(const fs::path& path, std::string_view bytes) {
  if (base::Error err = MakePrivateDirs(path.parent_path())) return err;
  std::string tmp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return osError("не удалось записать " + path.string(), errno);
  ::fchmod(fd, 0600);
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  int err = 0;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(tmp.c_str());
    return osError("не удалось записать " + path.string(), err);
  }
  return {};
}

std::vector<std::string> ListProfiles() {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(ProfilesDir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code dirEc;
    std::string name = it->path().filename().string();
    if (it->is_directory(dirEc) && !ValidateName(name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

base::Result<Profile> LoadProfile(std::string_view name) {
  if (base::Error err = ValidateName(name)) return err;
  fs::path dir = ProfilesDir() / std::string(name);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    return base::Error::New("профиль «" + std::string(name) + "» не найден");
  }
  Profile p;
  p.Name = std::string(name);
  for (std::size_t i = 0; i < kParts.size(); i++) {
    p.Parts[i] = readPart(dir, kParts[i]);
    p.Chars += CountChars(p.Parts[i].Text);
    p.Tokens += EstimateTokens(p.Parts[i].Text);
  }
  return p;
}

base::Error CreateProfile(std::string_view name) {
  if (base::Error err = ValidateName(name)) return err;
  fs::path dir = ProfilesDir() / std::string(name);
  std::error_code ec;
  if (fs::exists(dir, ec)) return base::Error::New("профиль «" + std::string(name) + "» уже есть");
  return MakePrivateDirs(dir);
}

base::Error DeleteProfile(std::string_view name) {
  if (base::Error err = ValidateName(name)) return err;
  fs::path dir = ProfilesDir() / std::string(name);
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec)) && !fs::is_symlink(dir, ec)) {
    return base::Error::New("профиль «" + std::string(name) + "» не найден");
  }
  // A link put there by hand goes, not what it points to.
  fs::remove_all(dir, ec);
  if (ec) return base::Error::New("не удалось удалить профиль: " + ec.message());
  return {};
}

base::Error SavePart(std::string_view name, std::string_view part, std::string_view bytes,
                     Format format) {
  if (base::Error err = ValidateName(name)) return err;
  if (base::Error err = checkPart(part)) return err;
  fs::path dir = ProfilesDir() / std::string(name);
  bool remove = false;
  if (format != Format::Pdf && base::TrimSpace(bytes).empty()) {
    remove = true;
  } else {
    base::Result<std::string> text = TextFromBytes(bytes, format);
    if (!text.ok()) return text.error();
  }
  fs::path keep;
  if (!remove) {
    keep = dir / (std::string(part) + std::string(Extension(format)));
    if (base::Error err = WriteFileAtomically(keep, bytes)) return err;
  }
  for (Format f : kReadOrder) {
    fs::path other = dir / (std::string(part) + std::string(Extension(f)));
    if (other == keep) continue;
    std::error_code ec;
    fs::remove(other, ec);
  }
  return {};
}

}  // namespace profile
