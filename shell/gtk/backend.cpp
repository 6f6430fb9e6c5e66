#include "gtk/backend.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "core/relay.h"
#include "core/status.h"

extern char** environ;

namespace shellgtk {

using shellcore::PrintLine;

namespace {

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = s.str();
  // An .env that is not UTF-8 text is skipped whole, as an unreadable one is.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::nullopt;
  return text;
}

shellcore::Environment processEnvironment() {
  shellcore::Environment env;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq) env[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
  }
  return env;
}

std::string joinPath(const std::string& dir, const char* name) {
  gchar* p = g_build_filename(dir.c_str(), name, nullptr);
  std::string s = p;
  g_free(p);
  return s;
}

}  // namespace

std::string ResourcesDirectory() { return ExecutableDirectory(); }

shellcore::Environment ServiceEnvironment(int port) {
  return shellcore::ChildEnvironment(processEnvironment(), readWholeFile(joinPath(ResourcesDirectory(), ".env")),
                                     port);
}

bool Backend::start(int port) {
  PrintLine("");
  PrintLine(std::string(40, '='));
  PrintLine("🚀 startBackendServer() called");
  PrintLine(std::string(40, '='));
  PrintLine("");
  window_.updateStatus(shellcore::StartingNotice());

  std::string bundle = ExecutableDirectory();
  std::string resources = ResourcesDirectory();
  std::string serverPath = joinPath(resources, "quorvel-server");
  std::string envPath = joinPath(resources, ".env");
  PrintLine("📁 App bundle: " + bundle);
  PrintLine("📁 Resources path: " + resources);
  PrintLine("📁 Server path: " + serverPath);
  PrintLine("📁 .env path: " + envPath);

  if (!fileExists(serverPath)) {
    window_.updateStatus(shellcore::BinaryNotFound(serverPath));
    window_.showError("Server binary not found",
                      "The server executable quorvel-server is missing from " + resources +
                          ". Please rebuild the application with the server executable included.");
    return false;
  }
  if (fileExists(envPath)) {
    PrintLine("✅ .env file found (will be loaded into environment)");
  } else {
    PrintLine("⚠️ Warning: .env file not found at: " + envPath);
  }
  if (::chmod(serverPath.c_str(), 0755) != 0) {
    PrintLine(std::string("⚠️ Warning: Could not set executable permissions: ") + std::strerror(errno));
  }

  PrintLine("⚙️ Creating Process object...");
  PrintLine("⚙️ Process object created: true");
  PrintLine("⚙️ Executable URL set: " + serverPath);
  PrintLine("⚙️ Working directory set: " + resources);
  PrintLine("🚀 Launching server from directory: " + resources);

  shellcore::Environment env = ServiceEnvironment(port);
  // Which window is ours, for the service's captures to leave out; only we can say so.
  if (unsigned long xid = window_.appWindowId()) {
    env["QUORVEL_APP_WINDOW"] = std::to_string(xid);
  } else {
    env.erase("QUORVEL_APP_WINDOW");
  }
  PrintLine("🌍 Environment: WEBSOCKET_ENABLED=true, WEBSOCKET_PORT=" + std::to_string(port) +
            ", DISABLE_NATIVE_HOTKEYS=true");

  PrintLine("🚀 About to call serverProcess?.run()...");
  PrintLine("🚀 Calling run() on process...");
  std::string error;
  if (!SpawnChild(serverPath, resources, env, &serverProcess_, &error)) {
    PrintLine("❌ Failed to start server: " + error);
    window_.updateStatus(shellcore::FailedToStart(error));
    window_.showError("Server Start Failed", error);
    return false;
  }
  childRunning_ = true;
  startOutputRelay(serverProcess_.output);
  childWatch_ = g_child_watch_add(
      serverProcess_.pid,
      [](GPid, gint status, gpointer self) { static_cast<Backend*>(self)->onChildExited(status); }, this);

  PrintLine("✅ run() returned successfully");
  PrintLine("✅ Process is running: true");
  PrintLine("✅ Process ID: " + std::to_string(serverProcess_.pid));
  PrintLine("✅ Server process started successfully");
  isServerRunning_ = true;
  window_.updateStatus(shellcore::WaitingForConnection());
  return true;
}

void Backend::startOutputRelay(int fd) {
  // A thread of its own: the child's output is printed even while the main loop sits in a
  // modal dialog, and the relay only prints.
  std::thread([fd, listening = listening_] {
    shellcore::OutputRelay relay;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (auto text = relay.Feed(std::string_view(buf, static_cast<size_t>(n)))) {
        PrintLine("🤖 Server: " + *text);
        if (auto on = shellcore::ListeningFromOutput(*text)) listening->store(*on);
      }
    }
    ::close(fd);
  }).detach();
}

void Backend::onChildExited(int waitStatus) {
  childRunning_ = false;
  childWatch_ = 0;
  g_spawn_close_pid(serverProcess_.pid);
  int code = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : WIFSIGNALED(waitStatus) ? WTERMSIG(waitStatus) : waitStatus;
  PrintLine("🛑 Server process terminated with exit code: " + std::to_string(code));
  if (code != 0) window_.updateStatus(shellcore::ExitedWithCode(code));
}

void Backend::stop() {
  if (!childRunning_) return;
  pid_t pid = serverProcess_.pid;
  PrintLine("🛑 Stopping server (PID " + std::to_string(pid) + ")...");
  ::kill(pid, SIGTERM);
  // The main loop ends now, so the wait moves to a thread of its own; the shell's exit may
  // come first, and the child still ends through its parent-death signal.
  if (childWatch_) g_source_remove(childWatch_);
  childWatch_ = 0;
  childRunning_ = false;
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    PrintLine("✅ Server stopped");
  }).detach();
}

}  // namespace shellgtk
