#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <thread>

#include "base/memory.h"
#include "base/text.h"
#include "config/config.h"
#include "console/console.h"
#include "hotkey/trigger.h"
#include "main/app.h"

namespace {

// Termination signals are blocked in every thread and taken by one watcher with sigwait, so
// clean-up runs on an ordinary thread (not in a handler) and exactly once: later signals stay
// pending and nobody takes them.
void startSignalWatcher(sigset_t set) {
  std::thread([set] {
    int sig = 0;
    sigwait(&set, &sig);
    console::CleanPrint("\n🛑 Получен сигнал завершения...");
    app::cleanup();
    // _exit: other threads are still running and must not see static destructors.
    _exit(0);
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  // The desktop's shortcut settings run this to press a hotkey: it only talks to the running
  // service and must start fast, so it touches nothing else.
  if (argc >= 2 && std::string_view(argv[1]) == "--trigger") {
    if (argc != 3) {
      std::fprintf(stderr, "usage: quorvel-server --trigger NAME\n");
      return 2;
    }
    return hotkey::RunTriggerCommand(argv[2]);
  }
  base::KeepFreedMemoryForReuse();
  config::Initialize();

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A closed page or pipe must not kill the service; writes report EPIPE instead.
  signal(SIGPIPE, SIG_IGN);
  startSignalWatcher(set);

  if (base::Error err = app::run()) {
    console::CleanPrint(base::Sprintf("❌ Критическая ошибка: %s", err.message().c_str()));
    app::cleanup();
    _exit(1);
  }
  return 0;
}
