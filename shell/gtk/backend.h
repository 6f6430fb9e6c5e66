#pragma once

#include <atomic>
#include <memory>

#include <glib.h>

#include <string>

#include "core/environment.h"
#include "gtk/child_process.h"
#include "gtk/main_window.h"

namespace shellgtk {

// The directory the service is started from: the one holding this executable.
std::string ResourcesDirectory();
// What the service child is started with: this process's environment, the .env beside the
// executable when it reads as UTF-8 text, and the fixed keys.
shellcore::Environment ServiceEnvironment(int port);

// The service child: started beside this executable, its output relayed to ours with the
// "🤖 Server: " prefix, its exit reported, and stopped when the shell quits.
class Backend {
 public:
  explicit Backend(MainWindow& window) : window_(window) {}
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // Starts the service on port; false (with the status and the dialog shown) when it could
  // not be started.
  bool start(int port);
  // Set once the child has started, and never cleared: also after the child has exited.
  bool isServerRunning() const { return isServerRunning_; }
  // Sends SIGTERM and waits for the child on a thread of its own, so quitting does not wait.
  void stop();
  // Whether the service said last that it listens to the call (conversation mode).
  bool listening() const { return listening_->load(); }

 private:
  void startOutputRelay(int fd);
  void onChildExited(int waitStatus);

  MainWindow& window_;
  Child serverProcess_;
  bool isServerRunning_ = false;
  bool childRunning_ = false;
  guint childWatch_ = 0;
  // Written by the output relay's thread, which may outlive this object.
  std::shared_ptr<std::atomic<bool>> listening_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace shellgtk
