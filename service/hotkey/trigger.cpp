#include "hotkey/trigger.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "keyboard/bindings.h"

namespace hotkey {
namespace {

constexpr int kRequestTimeoutMs = 2000;  // a client that connects and says nothing
constexpr int kReplyTimeoutMs = 5000;    // a full task queue makes the service wait
constexpr size_t kMaxRequest = 128;

std::string runtimeDir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && *xdg) return std::string(xdg) + "/quorvel";
  return "/tmp/quorvel-" + std::to_string(getuid());
}

bool knownName(const std::string& name) {
  // "answer" has no key of its own (the voice key answers while listening) but a command.
  if (name == "answer") return true;
  for (const auto& [n, key] : keyboard::DefaultKeys()) {
    if (n == name) return true;
  }
  return false;
}

// The directory must be a real directory of ours that nobody else can enter: in a shared
// /tmp someone else could have made it first, or put a link there.
base::Error ownDirectory(const std::string& dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return base::Error::New(base::Sprintf("%s: %s", dir.c_str(), std::strerror(errno)));
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return base::Error::New(base::Sprintf("%s: %s", dir.c_str(), std::strerror(errno)));
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0)
    return base::Error::New(base::Sprintf("%s принадлежит не нам или открыт другим", dir.c_str()));
  return {};
}

bool fillAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size());
  return true;
}

int connectTo(const std::string& path) {
  sockaddr_un addr;
  if (!fillAddress(path, &addr)) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Reads up to a line end within the time limit; false on time-out, close or overflow.
bool readLine(int fd, std::string* out, int timeoutMs) {
  out->clear();
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[64];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out->append(buf, static_cast<size_t>(n));
    size_t nl = out->find('\n');
    if (nl != std::string::npos) {
      out->resize(nl);
      return true;
    }
    if (out->size() > kMaxRequest) return false;
  }
}

void writeText(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void serve(int listener, std::function<void(const std::string&)> onName) {
  for (;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      base::Logf("Trigger socket: accept failed: %s", std::strerror(errno));
      return;
    }
    // The directory already keeps others out; the peer's own word settles it.
    ucred cred{};
    socklen_t len = sizeof cred;
    std::string name;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
      writeText(fd, "error: not the owner\n");
    } else if (!readLine(fd, &name, kRequestTimeoutMs)) {
      writeText(fd, "error: no hotkey name\n");
    } else if (!knownName(name)) {
      writeText(fd, "unknown\n");
    } else {
      onName(name);
      writeText(fd, "ok\n");
    }
    close(fd);
  }
}

}  // namespace

std::string TriggerSocketPath() { return runtimeDir() + "/trigger.sock"; }

base::Error StartTriggerSocket(std::function<void(const std::string&)> onName) {
  std::string dir = runtimeDir();
  if (base::Error err = ownDirectory(dir)) return err;
  std::string path = dir + "/trigger.sock";
  sockaddr_un addr;
  if (!fillAddress(path, &addr)) return base::Error::New("путь к сокету слишком длинный: " + path);
  if (int other = connectTo(path); other >= 0) {
    close(other);
    return base::Error::New("на " + path + " уже отвечает другой запущенный сервис");
  }
  unlink(path.c_str());  // left by a service that did not end cleanly
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error::New(base::Sprintf("socket: %s", std::strerror(errno)));
  // The directory already shuts out everyone else; the mode says the same of the socket.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || chmod(path.c_str(), 0600) != 0 ||
      listen(fd, 16) != 0) {
    int e = errno;
    close(fd);
    return base::Error::New(base::Sprintf("%s: %s", path.c_str(), std::strerror(e)));
  }
  std::thread(serve, fd, std::move(onName)).detach();
  return {};
}

int RunTriggerCommand(const std::string& name) {
  if (!knownName(name)) {
    std::string names;
    for (const auto& [n, key] : keyboard::DefaultKeys()) names += (names.empty() ? "" : ", ") + n;
    std::fprintf(stderr, "quorvel-server --trigger: unknown hotkey name \"%s\" (known: %s)\n", name.c_str(),
                 names.c_str());
    return 2;
  }
  std::string path = TriggerSocketPath();
  int fd = connectTo(path);
  if (fd < 0) {
    std::fprintf(stderr, "quorvel-server --trigger: the service is not running (%s: %s)\n", path.c_str(),
                 std::strerror(errno));
    return 3;
  }
  writeText(fd, name + "\n");
  std::string reply;
  bool got = readLine(fd, &reply, kReplyTimeoutMs);
  close(fd);
  if (got && reply == "ok") return 0;
  if (got && reply == "unknown") {
    std::fprintf(stderr, "quorvel-server --trigger: the service does not know \"%s\"\n", name.c_str());
    return 2;
  }
  std::fprintf(stderr, "quorvel-server --trigger: no answer from the service (%s)\n",
               got ? reply.c_str() : "timed out or closed");
  return 3;
}

}  // namespace hotkey
