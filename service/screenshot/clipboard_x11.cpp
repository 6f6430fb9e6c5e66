// The clipboard on Linux desktops. An X11 or Wayland clipboard belongs to a client that stays
// alive to answer paste requests; the desktop's own owners for that are xclip (X11) and wl-copy
// (Wayland), which fork into the background once they have read the data. We hand them the PNG
// on their standard input.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "screenshot/clipboard.h"

extern char** environ;

namespace screenshot {
namespace {

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The tool's absolute path from PATH, or empty. Resolved once here so the spawn does no search.
std::string findInPath(const std::string& tool) {
  std::string path = envOr("PATH");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    // An empty PATH element means the working directory; we never run tools from there.
    if (!dir.empty() && dir[0] == '/') {
      std::string full = dir + "/" + tool;
      struct stat st;
      if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0) {
        return full;
      }
    }
    start = end + 1;
  }
  return {};
}

// One write at a time, in order, so the later screenshot is the one left on the clipboard.
std::mutex g_write_mu;

void feedAndReap(pid_t pid, int fd, std::string png) {
  // A tool that dies early must cost us EPIPE, not the process, whatever the program's own
  // SIGPIPE disposition: blocked here, the signal stays with this thread and ends with it.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  std::lock_guard lock(g_write_mu);
  std::size_t off = 0;
  while (off < png.size()) {
    ssize_t n = ::write(fd, png.data() + off, png.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // the tool went away (EPIPE): nothing more to do but reap it
    }
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // The tool's foreground process exits once its background copy owns the clipboard; reaping
  // it here leaves no zombie behind.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

class ToolClipboard final : public Clipboard {
 public:
  base::Error Init() override {
    const bool wayland = !envOr("WAYLAND_DISPLAY").empty();
    const bool x11 = !envOr("DISPLAY").empty();
    if (wayland) {
      tool_ = findInPath("wl-copy");
      if (!tool_.empty()) {
        args_ = {"wl-copy", "--type", "image/png"};
        return {};
      }
    }
    if (x11) {
      tool_ = findInPath("xclip");
      if (!tool_.empty()) {
        args_ = {"xclip", "-selection", "clipboard", "-t", "image/png"};
        return {};
      }
      return base::Error::New(wayland ? "neither wl-copy nor xclip found in PATH"
                                      : "xclip not found in PATH");
    }
    if (wayland) return base::Error::New("wl-copy not found in PATH");
    return base::Error::New("no display for the clipboard (neither DISPLAY nor WAYLAND_DISPLAY is set)");
  }

  void WritePNG(std::string png) override {
    if (tool_.empty()) return;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      base::Logf("clipboard: pipe: %s", std::strerror(errno));
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[0], STDIN_FILENO);
    // The background owner outlives this write; it must not hold our output pipes open.
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Its own process group: a Ctrl+C meant for the service does not empty the clipboard.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                        POSIX_SPAWN_SETPGROUP);
    std::vector<char*> argv;
    for (auto& a : args_) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, tool_.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(p[0]);
    if (rc != 0) {
      ::close(p[1]);
      base::Logf("clipboard: cannot start %s: %s", tool_.c_str(), std::strerror(rc));
      return;
    }
    try {
      std::thread(feedAndReap, pid, p[1], std::move(png)).detach();
    } catch (const std::system_error&) {
      ::close(p[1]);
      ::waitpid(pid, nullptr, 0);
    }
  }

 private:
  std::string tool_;
  std::vector<std::string> args_;
};

}  // namespace

std::unique_ptr<Clipboard> NewClipboard() { return std::make_unique<ToolClipboard>(); }

}  // namespace screenshot
